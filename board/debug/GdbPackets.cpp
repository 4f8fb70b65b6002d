/*
 * Encodes and decodes the packets of the GDB remote protocol: Frame wraps a payload for sending,
 * and PacketDecoder takes received bytes one at a time and reports an event when something is
 * complete. The decoder checks the sum over the body as sent and leaves escapes in place, so
 * Unescape is a separate step on the body. The hex helpers serve the text inside packets.
 */
#include "board/debug/GdbPackets.h"

namespace board::gdb {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

} // namespace

// The sum modulo 256: "OK" is 0x4F + 0x4B = 0x9A, so its frame is "$OK#9a".
uint8_t Checksum(std::string_view Payload) {
  unsigned Sum = 0;
  for (const char C : Payload)
    Sum += static_cast<uint8_t>(C);
  return static_cast<uint8_t>(Sum);
}

std::string Frame(std::string_view Payload) {
  std::string Body;
  Body.reserve(Payload.size() + 8);
  for (const char C : Payload) {
    // These would otherwise be read as packet start, packet end, an escape or, in a reply,
    // run-length encoding.
    if (C == '$' || C == '#' || C == ESCAPE_BYTE || C == '*') {
      Body += ESCAPE_BYTE;
      Body += static_cast<char>(C ^ ESCAPE_XOR);
    } else {
      Body += C;
    }
  }
  // The sum is taken over the escaped body, since the receiver adds up the bytes as they arrive.
  return "$" + Body + "#" + HexByte(Checksum(Body));
}

bool Unescape(std::string_view Text, std::vector<uint8_t> &Bytes) {
  Bytes.clear();
  Bytes.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (C == ESCAPE_BYTE) {
      // An escape with nothing after it fails, and Bytes keeps what was decoded so far.
      if (++I == Text.size())
        return false;
      C = static_cast<char>(Text[I] ^ ESCAPE_XOR);
    }
    Bytes.push_back(static_cast<uint8_t>(C));
  }
  return true;
}

// Only the low 8 bits are written: 0x19A gives "9a".
std::string HexByte(unsigned Value) {
  return {HEX_DIGITS[(Value >> 4) & 0xF], HEX_DIGITS[Value & 0xF]};
}

std::string ToHex(const uint8_t *Bytes, size_t Size) {
  std::string Text;
  Text.reserve(2 * Size);
  for (size_t I = 0; I < Size; ++I)
    Text += HexByte(Bytes[I]);
  return Text;
}

// Empty text succeeds with no bytes. After a bad digit Bytes holds the pairs before it, so use it
// only on success.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Bytes) {
  Bytes.clear();
  if (Text.size() % 2 != 0)
    return false;
  Bytes.reserve(Text.size() / 2);
  for (size_t I = 0; I < Text.size(); I += 2) {
    const int High = HexValue(Text[I]), Low = HexValue(Text[I + 1]);
    if (High < 0 || Low < 0)
      return false;
    Bytes.push_back(static_cast<uint8_t>(High << 4 | Low));
  }
  return true;
}

bool ParseHexNumber(std::string_view Text, uint64_t &Value) {
  // Sixteen digits fill 64 bits exactly, so the shift below never drops a digit. Value is
  // untouched when this test fails, but partly built after a bad digit.
  if (Text.empty() || Text.size() > 16)
    return false;
  Value = 0;
  for (const char C : Text) {
    const int Digit = HexValue(C);
    if (Digit < 0)
      return false;
    Value = Value << 4 | static_cast<uint64_t>(Digit);
  }
  return true;
}

// State lasts between calls, so a packet may arrive in pieces of any size. Outside a packet, bytes
// other than '$', acknowledgements and the interrupt are ignored.
PacketDecoder::Event PacketDecoder::Feed(char Byte) {
  switch (Where) {
  case State::Idle:
    if (Byte == '$') {
      Body.clear();
      Sum = 0;
      TooLong = false;
      Where = State::Body;
    }
    if (Byte == '+')
      return Event::Ack;
    if (Byte == '-')
      return Event::Nak;
    if (Byte == INTERRUPT_BYTE)
      return Event::Interrupt;
    return Event::None;
  case State::Body:
    if (Byte == '#') {
      Where = State::Checksum1;
      return Event::None;
    }
    // A client that never sends '#' cannot grow the buffer: the excess is counted, not kept.
    Sum += static_cast<uint8_t>(Byte);
    if (Body.size() < MaxPayload)
      Body += Byte;
    else
      TooLong = true;
    return Event::None;
  case State::Checksum1:
    // A bad digit is kept as -1 and judged only after the second one, so both checksum characters
    // are consumed.
    SentHigh = HexValue(Byte);
    Where = State::Checksum2;
    return Event::None;
  case State::Checksum2: {
    // Back to Idle whatever the outcome, so the next '$' starts a new packet. Body stays readable
    // until then.
    Where = State::Idle;
    const int SentLow = HexValue(Byte);
    if (SentHigh < 0 || SentLow < 0 ||
        static_cast<unsigned>(SentHigh << 4 | SentLow) != (Sum & 0xFF))
      return Event::BadChecksum;
    // Sum covered the dropped bytes too, so an overlong packet is told apart from a damaged one.
    return TooLong ? Event::Overlong : Event::Packet;
  }
  }
  return Event::None;
}

} // namespace board::gdb
