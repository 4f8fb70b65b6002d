/*
 * Serves the driver's calls to three firmware protocols whose member pointers are trap addresses.
 * Write puts the pointer tables into the machine's memory and Interfaces tells where they are; a
 * call through one reaches OnTrap, which collects the argument registers and hands them to
 * Utility, ToText or Decompress by slot range. Those copy the input out of the driver's memory,
 * work on host vectors and return results in new pool buffers or through the caller's pointers.
 * Caller, Slot and Prefix describe the call being served, so OnTrap sets them before it
 * dispatches. A misused argument yields an error value, and the driver goes on running.
 */
#include "board/firmware/handles/FirmwareProtocols.h"

#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/handles/Decompress.h"
#include "board/firmware/handles/DevicePath.h"
#include "board/firmware/handles/DevicePathText.h"
#include "board/firmware/handles/DevicePathUtilities.h"
#include "board/firmware/memory/DriverMemory.h"

namespace board {

namespace {

constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4; // UEFI 7.2: what the returned buffers are

// UEFI 10.5.1, 10.6.2 and 19.5.1, in member order.
const char *const NAMES[FIRMWARE_PROTOCOL_SLOTS] = {
    "DevicePathUtilities.GetDevicePathSize",
    "DevicePathUtilities.DuplicateDevicePath",
    "DevicePathUtilities.AppendDevicePath",
    "DevicePathUtilities.AppendDeviceNode",
    "DevicePathUtilities.AppendDevicePathInstance",
    "DevicePathUtilities.GetNextDevicePathInstance",
    "DevicePathUtilities.IsDevicePathMultiInstance",
    "DevicePathUtilities.CreateDeviceNode",
    "DevicePathToText.ConvertDeviceNodeToText",
    "DevicePathToText.ConvertDevicePathToText",
    "Decompress.GetInfo",
    "Decompress.Decompress",
};
// NAMES and ARGUMENTS are both indexed by slot, so a new member needs an entry in each at the same
// place, and a trap number within the reserved range.
static_assert(FIRMWARE_PROTOCOL_SLOTS == 12 &&
              FIRMWARE_PROTOCOL_SLOTS <= FIRMWARE_PROTOCOL_TRAPS.Count);

// The arguments each member takes, x0 up.
constexpr unsigned ARGUMENTS[FIRMWARE_PROTOCOL_SLOTS] = {1, 1, 2, 2, 2, 2, 1, 3, 3, 3, 5, 7};

uint64_t Trap(unsigned Slot) { return TrapAddress(FIRMWARE_PROTOCOL_TRAPS.First + Slot); }

// A BOOLEAN is one byte, and the rest of the register may hold leftovers: 0x100 is FALSE here,
// 0x101 is TRUE.
bool Boolean(uint64_t Register) { return (Register & 0xFF) != 0; }

} // namespace

// Each table's members take consecutive traps from that protocol's first slot, and OnTrap
// subtracts the same first slot to get the member back. The order of the members must therefore
// match NAMES. The addresses Interfaces gives out hold usable tables only once this has run.
void FirmwareProtocols::Write(Machine &Cpu) {
  efi::DevicePathUtilitiesProtocol Utilities{};
  for (unsigned M = 0; M < efi::DEVICE_PATH_UTILITIES_MEMBERS; M++) {
    Utilities.Member[M] = Trap(DEVICE_PATH_UTILITIES_SLOTS + M);
  }
  efi::DevicePathToTextProtocol ToText{};
  for (unsigned M = 0; M < efi::DEVICE_PATH_TO_TEXT_MEMBERS; M++) {
    ToText.Member[M] = Trap(DEVICE_PATH_TO_TEXT_SLOTS + M);
  }
  efi::DecompressProtocol Unpack{};
  for (unsigned M = 0; M < efi::DECOMPRESS_MEMBERS; M++) {
    Unpack.Member[M] = Trap(DECOMPRESS_SLOTS + M);
  }
  Cpu.Write(DEVICE_PATH_UTILITIES, &Utilities, sizeof Utilities);
  Cpu.Write(DEVICE_PATH_TO_TEXT, &ToText, sizeof ToText);
  Cpu.Write(DECOMPRESS, &Unpack, sizeof Unpack);
}

std::vector<Protocol> FirmwareProtocols::Interfaces() {
  return {{EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID_BYTES, DEVICE_PATH_UTILITIES},
          {EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID_BYTES, DEVICE_PATH_TO_TEXT},
          {EFI_DECOMPRESS_PROTOCOL_GUID_BYTES, DECOMPRESS}};
}

Verdict FirmwareProtocols::OnTrap(unsigned Index, Machine &Cpu) {
  Caller = Cpu.CallSite();
  // This test comes before any use of Index, which subscripts Served, NAMES and ARGUMENTS below.
  // Caller is already set because the message names it.
  if (Index >= FIRMWARE_PROTOCOL_SLOTS) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called firmware-protocol trap " + std::to_string(Index) +
                             ", which no protocol member owns (from " + Hex(Caller) + ")");
  }
  Slot = Index;
  // Counted before the call is served, so the number Returned hands to the pool with an allocation
  // includes this call.
  Served[Index]++;
  Prefix = std::string(NAMES[Index]) + ": ";
  std::vector<uint64_t> Args;
  for (unsigned Arg = 0; Arg < ARGUMENTS[Index]; Arg++) {
    Args.push_back(Cpu.X(Arg));
  }
  // The slots run utilities, then text, then decompress, and each handler gets a member number
  // counted from 0. By the order of NAMES, slot 9 is ToText's member 1 and slot 11 is Decompress's
  // member 1.
  const uint64_t Result = Index < DEVICE_PATH_TO_TEXT_SLOTS ? Utility(Index, Cpu, Args)
                          : Index < DECOMPRESS_SLOTS
                              ? ToText(Index - DEVICE_PATH_TO_TEXT_SLOTS, Cpu, Args)
                              : Decompress(Index - DECOMPRESS_SLOTS, Cpu, Args);
  // The handlers take Args by reference and cut narrow arguments to their real width in place, so
  // the log keeps the values that were used, not the raw registers. Args is moved from here and
  // must not be read afterwards.
  Log.Keep(Index, NAMES[Index], Caller, std::move(Args), Result);
  Cpu.SetX(0, Result);
  return Verdict::Continue();
}

// An empty result has two meanings: a NULL Address leaves Bad as it was, and an unreadable path
// sets it after reporting the misuse. Bad is never cleared here, so a caller starts it at false
// and can share one flag between several reads.
std::optional<std::vector<uint8_t>> FirmwareProtocols::Path(Machine &Cpu, const char *What,
                                                            uint64_t Address, bool &Bad) {
  if (Address == 0) {
    return std::nullopt;
  }
  PathReading Reading =
      ReadDevicePath(Cpu, Address, [this](uint64_t At) { return ExtentIn(Memory, At); });
  if (!Reading.Problem.empty()) {
    Misuse(std::string(What) + ": " + Reading.Problem);
    Bad = true;
    return std::nullopt;
  }
  return std::move(Reading.Bytes);
}

// Follows the same convention for Bad as Path, but reads a single node, which need not be followed
// by an end node.
std::optional<std::vector<uint8_t>> FirmwareProtocols::Node(Machine &Cpu, const char *What,
                                                            uint64_t Address, bool &Bad) {
  if (Address == 0) {
    return std::nullopt;
  }
  const DriverMemory Guest(Cpu, Memory);
  uint8_t Header[4] = {};
  // The node's size is known only from its header, so the 4 header bytes are checked and read
  // first, and the whole node is checked again once its length is known. Header bytes 2 and 3 of
  // 14 00 in hexadecimal mean 20 bytes.
  if (const auto Why = Guest.Refusal(Address, 4, false); Why || !Cpu.Read(Address, Header, 4)) {
    Misuse(std::string(What) + " " + Hex(Address) + " is not readable" +
           (Why ? " (" + *Why + ")" : std::string()));
    Bad = true;
    return std::nullopt;
  }
  const uint64_t Length = Header[2] | Header[3] << 8;
  std::vector<uint8_t> Bytes(Length);
  if (Length < 4) {
    Misuse(std::string(What) + " " + Hex(Address) + " has length " + std::to_string(Length) +
           ", less than its 4-byte header (UEFI 10.3.1)");
    Bad = true;
    return std::nullopt;
  }
  if (const auto Why = Guest.Refusal(Address, Length, false);
      Why || !Cpu.Read(Address, Bytes.data(), Length)) {
    Misuse(std::string(What) + " " + Hex(Address) + " of " + std::to_string(Length) +
           " bytes is not readable" + (Why ? " (" + *Why + ")" : std::string()));
    Bad = true;
    return std::nullopt;
  }
  return Bytes;
}

// Copies Bytes into a new pool allocation of exactly that size and gives its address. A full pool
// is a warning and a 0, which the members pass on to the driver as NULL.
uint64_t FirmwareProtocols::Returned(Machine &Cpu, const std::vector<uint8_t> &Bytes) {
  const auto Address =
      Memory.Allocate(Cpu, EFI_BOOT_SERVICES_DATA, Bytes.size(), Served[Slot], NAMES[Slot]);
  if (!Address) {
    Record.Warning(NoteKind::ServiceLimit, Caller,
                   Prefix + "the pool cannot hold the " + std::to_string(Bytes.size()) +
                       "-byte buffer it returns: NULL");
    return 0;
  }
  Cpu.Write(*Address, Bytes.data(), Bytes.size());
  return *Address;
}

uint64_t FirmwareProtocols::ReturnedText(Machine &Cpu, const std::u16string &Text) {
  // One more character than the text, filled with zeros, leaves the terminating null in place: 3
  // characters take 8 bytes, and an empty text still takes 2. Each character is stored low byte
  // first.
  std::vector<uint8_t> Bytes(2 * (Text.size() + 1), 0);
  for (size_t At = 0; At < Text.size(); At++) {
    Bytes[2 * At] = static_cast<uint8_t>(Text[At]);
    Bytes[2 * At + 1] = static_cast<uint8_t>(Text[At] >> 8);
  }
  return Returned(Cpu, Bytes);
}

// UEFI 10.5: a NULL path stands for none (each member says what it gives then); a path that
// cannot be read to its end is the caller's misuse, answered as a NULL pointer or 0.
uint64_t FirmwareProtocols::Utility(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args) {
  bool Bad = false;
  switch (Member) {
  case 0: { // GetDevicePathSize: 0 for NULL
    const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
    return P ? P->size() : 0;
  }
  case 1: { // DuplicateDevicePath: NULL for NULL
    const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
    return P ? Returned(Cpu, *P) : 0;
  }
  case 2: { // AppendDevicePath: a missing path counts as the end alone
    const auto First = Path(Cpu, "Src1", Args[0], Bad);
    // Both paths are read before Bad is tested, so when both are unreadable each is reported.
    const auto Second = Path(Cpu, "Src2", Args[1], Bad);
    return Bad ? 0 : Returned(Cpu, AppendPaths(First, Second));
  }
  case 3: { // AppendDeviceNode
    const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
    const auto N = Node(Cpu, "DeviceNode", Args[1], Bad);
    return Bad ? 0 : Returned(Cpu, AppendNode(P, N));
  }
  case 4: { // AppendDevicePathInstance: NULL for a NULL instance
    const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
    const auto I = Path(Cpu, "DevicePathInstance", Args[1], Bad);
    // A NULL path with a good instance is not an error: AppendInstance then gives a copy of the
    // instance alone.
    return Bad || !I ? 0 : Returned(Cpu, AppendInstance(P, *I));
  }
  case 5: { // GetNextDevicePathInstance(DevicePathInstance, DevicePathInstanceSize)
    DriverMemory Guest(Cpu, Memory);
    uint64_t Current = 0;
    if (Args[0] == 0) {
      return 0;
    }
    // Both of the caller's pointers are checked before anything is allocated, so a refused one
    // leaves no unused buffer in the pool. The first is read as well as written, the size pointer
    // is only written and may be NULL.
    if (Guest.Refusal(Args[0], 8, true) || !Guest.GuestRead64(Args[0], Current)) {
      Misuse("DevicePathInstance " + Hex(Args[0]) + " is not a pointer the firmware can update");
      return 0;
    }
    if (Args[1] != 0 && Guest.Refusal(Args[1], 8, true)) {
      Misuse("DevicePathInstanceSize " + Hex(Args[1]) + " is not writable");
      return 0;
    }
    const auto P = Path(Cpu, "*DevicePathInstance", Current, Bad);
    // Covers a current pointer of NULL, which is how the last call of an iteration leaves it, as
    // well as a path that was reported as unreadable.
    if (!P) {
      return 0;
    }
    const InstanceSplit Split = FirstInstance(*P);
    const uint64_t Copy = Returned(Cpu, Split.Instance);
    if (Copy == 0) {
      return 0;
    }
    // Written only after the copy exists, so a full pool leaves the driver's position unchanged.
    // With Current 0x1000 and a 20-byte node before the End Instance, the pointer becomes 0x1018
    // and the size is 24, the node plus its new end. After the last instance the pointer becomes
    // 0.
    Guest.GuestWrite64(Args[0], Split.Next ? Current + *Split.Next : 0);
    if (Args[1] != 0) {
      Guest.GuestWrite64(Args[1], Split.Instance.size());
    }
    return Copy;
  }
  case 6: { // IsDevicePathMultiInstance: FALSE for NULL
    const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
    return P && MultiInstance(*P) ? 1 : 0;
  }
  default: { // CreateDeviceNode(NodeType, NodeSubType, NodeLength): NULL below the header's 4
    // The parameters are narrower than the registers, so the upper bits are dropped before the
    // length is judged: 0x10003 counts as 3 and gives NULL.
    Args = {Args[0] & 0xFF, Args[1] & 0xFF, Args[2] & 0xFFFF};
    if (Args[2] < 4) {
      return 0;
    }
    return Returned(Cpu, NewNode(static_cast<uint8_t>(Args[0]), static_cast<uint8_t>(Args[1]),
                                 static_cast<uint16_t>(Args[2])));
  }
  }
}

// UEFI 10.6.2: NULL for a NULL node or path; the text in a pool buffer otherwise.
uint64_t FirmwareProtocols::ToText(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args) {
  Args[1] &= 0xFF;
  Args[2] &= 0xFF;
  bool Bad = false;
  if (Member == 0) {
    const auto N = Node(Cpu, "DeviceNode", Args[0], Bad);
    // Bad needs no test, since a NULL node and an unreadable one both give 0. An end node has an
    // empty text, which comes back as a buffer holding just the null, not as NULL.
    return N ? ReturnedText(
                   Cpu, DeviceNodeText(N->data(), N->size(), Boolean(Args[1]), Boolean(Args[2])))
             : 0;
  }
  const auto P = Path(Cpu, "DevicePath", Args[0], Bad);
  return P ? ReturnedText(Cpu, DevicePathTextOf(*P, Boolean(Args[1]), Boolean(Args[2]))) : 0;
}

// UEFI 19.5.2 and 19.5.3. GetInfo(This, Source, SourceSize, DestinationSize, ScratchSize) and
// Decompress(This, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize):
// EFI_INVALID_PARAMETER for source data that is corrupted, and for buffers the firmware cannot
// use; a corrupted stream is named as a warning (the status is the answer a caller asks for).
uint64_t FirmwareProtocols::Decompress(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  const uint64_t Source = Args[1], SourceSize = Args[2] & 0xFFFFFFFF;
  Args[2] = SourceSize;
  // Of the three protocols only this one passes its own interface pointer as the first argument,
  // so its real parameters start at Args[1].
  if (Args[0] != DECOMPRESS) {
    Misuse(WithStatus("This " + Hex(Args[0]) + " is not the decompress protocol (" +
                          Hex(DECOMPRESS) + ")",
                      EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  // Returns true once it has reported the misuse, leaving the caller only the status to return.
  // NULL is refused whatever the size, so a pointer that may be NULL must be tested before calling
  // this.
  const auto Unusable = [&](const char *What, uint64_t Pointer, uint64_t Size, bool Write) {
    const auto Why = Guest.Refusal(Pointer, Size, Write);
    if (Pointer != 0 && !Why) {
      return false;
    }
    Misuse(WithStatus(std::string(What) + " " + Hex(Pointer) + " is not " +
                          (Write ? "writable" : "readable") + " for " + std::to_string(Size) +
                          " bytes" + (Why ? " (" + *Why + ")" : std::string()),
                      EFI_INVALID_PARAMETER));
    return true;
  };
  // Comes before the header is read below, whose result is dereferenced at once.
  if (SourceSize < DECOMPRESS_HEADER_SIZE) {
    Record.Warning(NoteKind::ServiceMisuse, Caller,
                   WithStatus(Prefix + "SourceSize " + std::to_string(SourceSize) +
                                  " is shorter than the 8-byte header",
                              EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (Unusable("Source", Source, SourceSize, false)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> In(SourceSize);
  Cpu.Read(Source, In.data(), In.size());
  const CompressedHeader Header = *ReadCompressedHeader(In.data(), In.size());
  if (Member == 0) {
    // Both outputs are checked before either is written, so a refused ScratchSize leaves
    // DestinationSize untouched too.
    if (Unusable("DestinationSize", Args[3], 4, true) ||
        Unusable("ScratchSize", Args[4], 4, true)) {
      return EFI_INVALID_PARAMETER;
    }
    const uint32_t Scratch = DECOMPRESS_SCRATCH_SIZE;
    Guest.GuestWrite(Args[3], &Header.OriginalSize, 4);
    Guest.GuestWrite(Args[4], &Scratch, 4);
    return EFI_SUCCESS;
  }
  const uint64_t Destination = Args[3], DestinationSize = Args[4] & 0xFFFFFFFF;
  const uint64_t Scratch = Args[5], ScratchSize = Args[6] & 0xFFFFFFFF;
  Args[4] = DestinationSize;
  Args[6] = ScratchSize;
  // The sizes must reach what GetInfo reports for the same source; larger ones are accepted.
  if (DestinationSize < Header.OriginalSize || ScratchSize < DECOMPRESS_SCRATCH_SIZE) {
    Misuse(WithStatus("DestinationSize " + std::to_string(DestinationSize) + " or ScratchSize " +
                          std::to_string(ScratchSize) + " is less than GetInfo's " +
                          std::to_string(Header.OriginalSize) + " and " +
                          std::to_string(DECOMPRESS_SCRATCH_SIZE),
                      EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  // An empty original needs no destination, so NULL is allowed there. Destination is checked for
  // the original size only, even when the caller's buffer is larger, but Scratch for all of
  // ScratchSize. The unpacking below does not use the scratch buffer.
  if ((Header.OriginalSize != 0 &&
       Unusable("Destination", Destination, Header.OriginalSize, true)) ||
      Unusable("Scratch", Scratch, ScratchSize, true)) {
    return EFI_INVALID_PARAMETER;
  }
  // Unpacks into host memory first, so a corrupted stream leaves the driver's destination as it
  // was.
  std::vector<uint8_t> Out;
  if (const std::string Why = board::Decompress(In.data(), In.size(), Out); !Why.empty()) {
    Record.Warning(NoteKind::ServiceMisuse, Caller,
                   WithStatus(Prefix + "the source is corrupted: " + Why, EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  Guest.GuestWrite(Destination, Out.data(), Out.size());
  return EFI_SUCCESS;
}

} // namespace board
