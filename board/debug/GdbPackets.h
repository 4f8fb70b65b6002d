// The framing of the GDB Remote Serial Protocol ("Debugging with GDB", appendix E "Overview"
// and "Binary data"): $payload#checksum packets, + and - acknowledgements, the 0x03 interrupt
// byte, hex encoding and the } escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board::gdb {

constexpr char INTERRUPT_BYTE = 0x03;
constexpr char ESCAPE_BYTE = '}';
constexpr char ESCAPE_XOR = 0x20;

// Sum of the payload characters modulo 256.
uint8_t Checksum(std::string_view Payload);
// $payload#xx, with $ # } and * in the payload escaped so none reads as framing or a run length.
std::string Frame(std::string_view Payload);
// Undoes the } escape of binary data; false on a trailing lone escape.
bool Unescape(std::string_view Text, std::vector<uint8_t> &Bytes);

std::string ToHex(const uint8_t *Bytes, size_t Size);
inline std::string ToHex(const std::vector<uint8_t> &Bytes) {
  return ToHex(Bytes.data(), Bytes.size());
}
std::string HexByte(unsigned Value);
// Pairs of hex digits to bytes; false on an odd length or a non-hex character.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Bytes);
// A big-endian hex number of 1 to 16 digits, the form addresses and lengths take.
bool ParseHexNumber(std::string_view Text, uint64_t &Value);

// Splits an incoming byte stream into events. Bytes that belong to no packet are dropped.
class PacketDecoder {
public:
  enum class Event { None, Packet, BadChecksum, Overlong, Ack, Nak, Interrupt };

  explicit PacketDecoder(size_t MaxPayload) : MaxPayload(MaxPayload) {}
  // Feeds one byte; on Event::Packet the payload is in Payload() until the next Feed.
  Event Feed(char Byte);
  const std::string &Payload() const { return Body; }

private:
  enum class State { Idle, Body, Checksum1, Checksum2 };
  size_t MaxPayload;
  State Where = State::Idle;
  std::string Body;
  bool TooLong = false;
  unsigned Sum = 0;
  int SentHigh = 0;
};

} // namespace board::gdb
