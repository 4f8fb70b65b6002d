/*
 * Records the arguments of a service call as compact bytes while guest memory still holds them,
 * and turns those bytes into readable text later without the guest. CaptureCall walks a signature
 * and stores only what pointer arguments lead to; DecodeCall finds the signature again by the
 * service's name and reads the bytes back in the same order. The bytes carry no kinds or names, so
 * both sides must use the same signature and the same argument list. ArgumentsText then joins the
 * decoded arguments into one line.
 */
#include "board/firmware/dispatch/ServiceSignature.h"

#include <cstring>
#include <string_view>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/memory/Pages.h"
#include "board/firmware/runtime/RuntimeServices.h"
#include "board/loader/PeImage.h"
#include "board/machine/Machine.h"

namespace board {

namespace {

// A string argument is read up to this many characters; a longer one is shown cut.
constexpr uint16_t MAX_CAPTURED_UNITS = 256;
// The variadic pairs read up to this many.
constexpr uint8_t MAX_CAPTURED_PAIRS = 32;

using K = ArgKind;
// The protocol members the board serves (UEFI 2.10 sections 12.3 and 12.4, 13.7 and 13.9), by
// member name: ConIn, ConOut and StdErr share theirs.
const struct {
  // Output stream members are listed without their prefix, as SignatureOf strips it; ConIn,
  // BlockIo and DiskIo members keep theirs, so "Reset" and "ConIn.Reset" are separate entries.
  const char *Member;
  ServiceSignature Signature;
} MEMBERS[] = {
    {"ConIn.Reset", {{{{"This", K::Pointer}, {"ExtendedVerification", K::Bool}}}}},
    {"ConIn.ReadKeyStroke", {{{{"This", K::Pointer}, {"Key", K::Pointer}}}}},
    {"Reset", {{{{"This", K::Pointer}, {"ExtendedVerification", K::Bool}}}}},
    {"OutputString", {{{{"This", K::Pointer}, {"String", K::String}}}}},
    {"TestString", {{{{"This", K::Pointer}, {"String", K::String}}}}},
    {"QueryMode",
     {{{{"This", K::Pointer},
        {"ModeNumber", K::Count},
        {"Columns", K::OutCount},
        {"Rows", K::OutCount}}}}},
    {"SetMode", {{{{"This", K::Pointer}, {"ModeNumber", K::Count}}}}},
    {"SetAttribute", {{{{"This", K::Pointer}, {"Attribute", K::Hex}}}}},
    {"ClearScreen", {{{{"This", K::Pointer}}}}},
    {"SetCursorPosition", {{{{"This", K::Pointer}, {"Column", K::Count}, {"Row", K::Count}}}}},
    {"EnableCursor", {{{{"This", K::Pointer}, {"Visible", K::Bool}}}}},
    {"BlockIo.Reset", {{{{"This", K::Pointer}, {"ExtendedVerification", K::Bool}}}}},
    {"BlockIo.ReadBlocks",
     {{{{"This", K::Pointer},
        {"MediaId", K::Hex},
        {"Lba", K::Count},
        {"BufferSize", K::Count},
        {"Buffer", K::Pointer}}}}},
    {"BlockIo.WriteBlocks",
     {{{{"This", K::Pointer},
        {"MediaId", K::Hex},
        {"Lba", K::Count},
        {"BufferSize", K::Count},
        {"Buffer", K::Pointer}}}}},
    {"BlockIo.FlushBlocks", {{{{"This", K::Pointer}}}}},
    {"DiskIo.ReadDisk",
     {{{{"This", K::Pointer},
        {"MediaId", K::Hex},
        {"Offset", K::Count},
        {"BufferSize", K::Count},
        {"Buffer", K::Pointer}}}}},
    {"DiskIo.WriteDisk",
     {{{{"This", K::Pointer},
        {"MediaId", K::Hex},
        {"Offset", K::Count},
        {"BufferSize", K::Count},
        {"Buffer", K::Pointer}}}}},
};

// A kind listed here puts bytes in the capture, so DecodeCall needs a case that takes exactly
// those bytes. One listed without its own case in CaptureCall is stored as a flag and a 64-bit
// value.
bool ReadsMemory(ArgKind Kind) {
  switch (Kind) {
  case K::Guid:
  case K::String:
  case K::AsciiString:
  case K::OutAddress:
  case K::InOutAddress:
  case K::OutCount:
  case K::Protocols:
    return true;
  default:
    return false;
  }
}

void Append(std::vector<uint8_t> &Out, const void *Bytes, size_t Size) {
  const auto *From = static_cast<const uint8_t *>(Bytes);
  Out.insert(Out.end(), From, From + Size);
}

// A GUID at Pointer: the flag, then its bytes when they could be read.
void CaptureGuid(const Machine &Cpu, uint64_t Pointer, std::vector<uint8_t> &Out) {
  uint8_t Guid[16];
  const bool Read = Pointer != 0 && Cpu.Read(Pointer, Guid, sizeof Guid);
  // The flag is written even for a null or unreadable pointer, so the reader knows whether 16
  // bytes follow and stays in step with the next argument.
  Out.push_back(Read ? 1 : 0);
  if (Read)
    Append(Out, Guid, sizeof Guid);
}

// A Null-terminated string of Unit-byte characters: the flag, its length, its units.
void CaptureString(const Machine &Cpu, uint64_t Pointer, unsigned Unit, std::vector<uint8_t> &Out) {
  std::vector<uint16_t> Units;
  bool Readable = Pointer != 0;
  // Reading one character at a time means nothing past the terminator is touched, so a string that
  // ends just before unmapped memory is still captured.
  for (uint16_t Index = 0; Readable && Index < MAX_CAPTURED_UNITS; Index++) {
    // Cleared for each character because a one-byte read fills only part of it; the rest has to be
    // 0 for the value and the end test to be right.
    uint16_t Char = 0;
    Readable = Cpu.Read(Pointer + uint64_t{Unit} * Index, &Char, Unit);
    if (!Readable || Char == 0)
      break;
    Units.push_back(Char);
  }
  // A read that fails partway drops the units already collected and leaves a lone 0 flag. An empty
  // string is different: flag 1 and length 0.
  Out.push_back(Readable ? 1 : 0);
  if (!Readable)
    return;
  const auto Length = static_cast<uint16_t>(Units.size());
  Append(Out, &Length, sizeof Length);
  Append(Out, Units.data(), Units.size() * sizeof(uint16_t));
}

// Reads what Captured holds, in the order CaptureCall wrote it; every read is bounded by it.
class Reader {
public:
  // Keeps a reference, so the bytes must outlive the reader.
  explicit Reader(const std::vector<uint8_t> &Bytes) : Bytes(Bytes) {}
  bool Take(void *Into, size_t Size) {
    // At never passes the end, so this subtraction cannot wrap, whereas At + Size could for a huge
    // Size. A failed take leaves At where it was.
    if (Bytes.size() - At < Size)
      return false;
    if (Size == 0)
      return true; // an empty string: nothing to copy, and Into may be null
    std::memcpy(Into, Bytes.data() + At, Size);
    At += Size;
    return true;
  }
  // Running out of bytes reads as a 0 flag, so a short capture shows as unreadable values.
  bool Flag() {
    uint8_t Value = 0;
    return Take(&Value, 1) && Value != 0;
  }

private:
  const std::vector<uint8_t> &Bytes;
  size_t At = 0;
};

std::string Quoted(const std::vector<uint16_t> &Units, bool Cut) {
  std::string Text;
  for (const uint16_t Unit : Units) {
    if (Unit == '\r')
      Text += "\\r";
    else if (Unit == '\n')
      Text += "\\n";
    else if (Unit == '"' || Unit == '\\')
      Text += std::string("\\") + static_cast<char>(Unit);
    else if (Unit < 0x80)
      Text += Printable(std::string(1, static_cast<char>(Unit)));
    else
      Text += "\\u{" + Hex(Unit, 4).substr(2) + "}";
  }
  return "\"" + Text + "\"" + (Cut ? "..." : "");
}

// Named bits are joined with | and whatever no name covers is added in hex, so no set bit is lost.
// With the open attributes, 0x30 gives BY_DRIVER|EXCLUSIVE, and 0x42 gives GET_PROTOCOL followed
// by 0x40. Zero gives the hex form alone.
std::string Flags(uint64_t Value, std::initializer_list<std::pair<uint64_t, const char *>> Names) {
  std::string Text;
  uint64_t Left = Value;
  for (const auto &[Bit, Name] : Names) {
    if ((Value & Bit) == Bit && Bit != 0) {
      Text += (Text.empty() ? "" : "|") + std::string(Name);
      Left &= ~Bit;
    }
  }
  if (Left != 0 || Text.empty())
    Text += (Text.empty() ? "" : "|") + Hex(Left);
  return Text;
}

// Names must be in the order of their values from 0: for a timer delay 2 gives TimerRelative, and
// 3 falls back to hex.
std::string Enumerated(uint64_t Value, std::initializer_list<const char *> Names) {
  return Value < Names.size() ? std::string(Names.begin()[Value]) : Hex(Value);
}

// The value of an argument that reads no memory.
std::string Plain(ArgKind Kind, uint64_t Raw) {
  switch (Kind) {
  case K::Count:
    return std::to_string(Raw);
  case K::MemoryType:
    // The range is tested before the cast, which would otherwise cut 0x100000007 down to 7 and
    // show it as a real memory type.
    return Raw > UINT32_MAX ? Hex(Raw) : MemoryTypeName(static_cast<uint32_t>(Raw));
  case K::AllocateType:
    return Enumerated(Raw, {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"});
  case K::Tpl:
    return TplName(Raw);
  case K::EventType:
    // These two types are whole values that include flag bits, so they are matched before the
    // value is split into flags.
    if (Raw == EVT_SIGNAL_EXIT_BOOT_SERVICES)
      return "EVT_SIGNAL_EXIT_BOOT_SERVICES";
    if (Raw == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
      return "EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE";
    return Raw == 0 ? "0"
                    : Flags(Raw, {{EVT_TIMER, "EVT_TIMER"},
                                  {EVT_RUNTIME, "EVT_RUNTIME"},
                                  {EVT_NOTIFY_WAIT, "EVT_NOTIFY_WAIT"},
                                  {EVT_NOTIFY_SIGNAL, "EVT_NOTIFY_SIGNAL"}});
  case K::TimerDelay:
    return Enumerated(Raw, {"TimerCancel", "TimerPeriodic", "TimerRelative"});
  case K::InterfaceType:
    return Enumerated(Raw, {"EFI_NATIVE_INTERFACE"});
  case K::SearchType:
    return Enumerated(Raw, {"AllHandles", "ByRegisterNotify", "ByProtocol"});
  case K::OpenAttributes:
    return Flags(Raw, {{0x01, "BY_HANDLE_PROTOCOL"},
                       {0x02, "GET_PROTOCOL"},
                       {0x04, "TEST_PROTOCOL"},
                       {0x08, "BY_CHILD_CONTROLLER"},
                       {0x10, "BY_DRIVER"},
                       {0x20, "EXCLUSIVE"}});
  case K::Attributes:
    return Raw == 0 ? "0"
                    : Flags(Raw, {{0x01, "NV"},
                                  {0x02, "BS"},
                                  {0x04, "RT"},
                                  {0x08, "HR"},
                                  {0x10, "AW"},
                                  {0x20, "TA"},
                                  {0x40, "AP"}});
  case K::ResetType:
    return Enumerated(
        Raw, {"EfiResetCold", "EfiResetWarm", "EfiResetShutdown", "EfiResetPlatformSpecific"});
  case K::Bool:
    return Raw == 0 ? "FALSE" : Raw == 1 ? "TRUE" : Hex(Raw);
  default:
    return Hex(Raw);
  }
}

} // namespace

// The pointer leads into a static table, so the caller does not own it and it stays valid. Null
// means the name is in none of the tables; DecodeCall then shows all arguments unnamed.
const ServiceSignature *SignatureOf(const std::string &Service) {
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    if (Service == BootServices::SLOTS[Slot].Name) {
      return &BootServices::SLOTS[Slot].Signature;
    }
  }
  for (const RuntimeServices::Slot &Slot : RuntimeServices::SLOTS) {
    if (Service == Slot.Name) {
      return &Slot.Signature;
    }
  }
  // "ConOut.OutputString": the two output streams share their members' descriptors.
  const bool Output = Service.rfind("ConOut.", 0) == 0 || Service.rfind("StdErr.", 0) == 0;
  const std::string Member = Output ? Service.substr(Service.find('.') + 1) : Service;
  for (const auto &Entry : MEMBERS) {
    if (Member == Entry.Member) {
      return &Entry.Signature;
    }
  }
  return nullptr;
}

std::vector<uint8_t> CaptureCall(const Machine &Cpu, const ServiceSignature &Signature,
                                 const std::vector<uint64_t> &Args) {
  std::vector<uint8_t> Out;
  for (unsigned Index = 0; Index < MAX_SERVICE_ARGS && Index < Args.size(); Index++) {
    const ArgSpec &Spec = Signature.Args[Index];
    // A null name marks the end of a signature shorter than MAX_SERVICE_ARGS.
    if (Spec.Name == nullptr)
      break;
    // Such an argument adds no bytes, since its raw value is already in Args and DecodeCall
    // formats it from there.
    if (!ReadsMemory(Spec.Kind))
      continue;
    const uint64_t Raw = Args[Index];
    switch (Spec.Kind) {
    case K::Guid:
      CaptureGuid(Cpu, Raw, Out);
      break;
    case K::String:
      CaptureString(Cpu, Raw, 2, Out);
      break;
    case K::AsciiString:
      CaptureString(Cpu, Raw, 1, Out);
      break;
    case K::Protocols: {
      // The pairs from here to the closing null GUID pointer.
      const size_t Pairs = std::min<size_t>((Args.size() - Index) / 2, MAX_CAPTURED_PAIRS);
      Out.push_back(static_cast<uint8_t>(Pairs));
      for (size_t Pair = 0; Pair < Pairs; Pair++)
        CaptureGuid(Cpu, Args[Index + 2 * Pair], Out);
      return Out;
    }
    default: { // an out-value
      uint64_t Value = 0;
      const bool Read = Raw != 0 && Cpu.Read64(Raw, Value);
      Out.push_back(Read ? 1 : 0);
      if (Read)
        Append(Out, &Value, sizeof Value);
      break;
    }
    }
  }
  return Out;
}

std::vector<DecodedArg> DecodeCall(const std::string &Service, const std::vector<uint64_t> &Args,
                                   const std::vector<uint8_t> &Captured) {
  std::vector<DecodedArg> Out;
  const ServiceSignature *Signature = SignatureOf(Service);
  Reader Bytes(Captured);
  size_t Index = 0;
  for (; Signature != nullptr && Index < Args.size() && Index < MAX_SERVICE_ARGS; Index++) {
    const ArgSpec &Spec = Signature->Args[Index];
    if (Spec.Name == nullptr)
      break;
    const uint64_t Raw = Args[Index];
    // Starts with the plain form, which is final for kinds that read no memory and is also what an
    // out-value keeps when its pointer could not be read.
    DecodedArg Arg{Spec.Name, Raw, Plain(Spec.Kind, Raw)};
    switch (Spec.Kind) {
    case K::Guid: {
      uint8_t Guid[16];
      if (Bytes.Flag() && Bytes.Take(Guid, sizeof Guid)) {
        GuidBytes Value;
        std::memcpy(Value.data(), Guid, sizeof Guid);
        Arg.Value = ProtocolName(Value);
      } else {
        Arg.Value = Raw == 0 ? "null" : Hex(Raw) + " (unreadable)";
      }
      break;
    }
    case K::String:
    case K::AsciiString: {
      uint16_t Length = 0;
      std::vector<uint16_t> Units;
      if (Bytes.Flag() && Bytes.Take(&Length, sizeof Length)) {
        Units.resize(Length);
        if (Bytes.Take(Units.data(), Length * sizeof(uint16_t))) {
          // A length equal to the limit means capture stopped without meeting the terminator,
          // which the trailing dots show.
          Arg.Value = Quoted(Units, Length == MAX_CAPTURED_UNITS);
          break;
        }
      }
      Arg.Value = Raw == 0 ? "null" : Hex(Raw) + " (unreadable)";
      break;
    }
    case K::OutAddress:
    case K::InOutAddress:
    case K::OutCount: {
      uint64_t Value = 0;
      if (Bytes.Flag() && Bytes.Take(&Value, sizeof Value)) {
        // Shows the pointer and what it held at capture time, a count in decimal and an address in
        // hex.
        Arg.Value =
            Hex(Raw) + " -> " + (Spec.Kind == K::OutCount ? std::to_string(Value) : Hex(Value));
      }
      break;
    }
    case K::Protocols: {
      // Stays 0 when no count was captured; the loop over the rest then shows every remaining
      // argument without a name.
      uint8_t Pairs = 0;
      Bytes.Take(&Pairs, 1);
      for (size_t Pair = 0; Pair < Pairs; Pair++) {
        // Args is indexed by the captured pair count, so it must be the list the capture was made
        // from. In the six-argument example the GUIDs are at 1 and 3, the interfaces at 2 and 4,
        // and the rest starts at 1 + 2 * 2 = 5, the null.
        DecodedArg Guid{"Protocol", Args[Index + 2 * Pair], {}};
        uint8_t Raw16[16];
        if (Bytes.Flag() && Bytes.Take(Raw16, sizeof Raw16)) {
          GuidBytes Value;
          std::memcpy(Value.data(), Raw16, sizeof Raw16);
          Guid.Value = ProtocolName(Value);
        } else {
          Guid.Value = Guid.Raw == 0 ? "null" : Hex(Guid.Raw) + " (unreadable)";
        }
        Out.push_back(std::move(Guid));
        if (Index + 2 * Pair + 1 < Args.size()) {
          const uint64_t Interface = Args[Index + 2 * Pair + 1];
          Out.push_back({"Interface", Interface, Hex(Interface)});
        }
      }
      // The closing null, and whatever a list cut short left.
      for (size_t Rest = Index + size_t{2} * Pairs; Rest < Args.size(); Rest++)
        Out.push_back({"", Args[Rest], Args[Rest] == 0 ? "null" : Hex(Args[Rest])});
      return Out;
    }
    default:
      break;
    }
    Out.push_back(std::move(Arg));
  }
  // Index stands at the first argument the signature did not cover, or at 0 when there is no
  // signature.
  for (; Index < Args.size(); Index++)
    Out.push_back({"", Args[Index], Hex(Args[Index])});
  return Out;
}

// Arguments with an empty name appear as their value alone, as in "Column 5, Row 3, null".
std::string ArgumentsText(const std::vector<DecodedArg> &Args) {
  std::string Text;
  for (const DecodedArg &Arg : Args) {
    Text +=
        (Text.empty() ? "" : ", ") + (Arg.Name.empty() ? Arg.Value : Arg.Name + " " + Arg.Value);
  }
  return Text;
}

} // namespace board
