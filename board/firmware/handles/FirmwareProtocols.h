// The protocols the firmware itself provides, on a handle of their own: device path utilities
// (UEFI 2.10 section 10.5), device path to text (10.6) and decompress (19.5). Every member is a
// trap of the firmware-protocol range; each call is recorded like a boot service's. Paths and
// nodes the caller passes are read as ReadDevicePath reads them, never past their allocation;
// every buffer returned comes from the pool, for the caller to free with FreePool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/base/Guids.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"

namespace board {

// The range's slots: the utilities' eight members, then to-text's two, then decompress's two.
constexpr unsigned DEVICE_PATH_UTILITIES_SLOTS = 0;
constexpr unsigned DEVICE_PATH_TO_TEXT_SLOTS =
    DEVICE_PATH_UTILITIES_SLOTS + efi::DEVICE_PATH_UTILITIES_MEMBERS;
constexpr unsigned DECOMPRESS_SLOTS = DEVICE_PATH_TO_TEXT_SLOTS + efi::DEVICE_PATH_TO_TEXT_MEMBERS;
constexpr unsigned FIRMWARE_PROTOCOL_SLOTS = DECOMPRESS_SLOTS + efi::DECOMPRESS_MEMBERS;

class FirmwareProtocols : public TrapHandler {
public:
  FirmwareProtocols(Pool &Memory, Journal &Record) : Memory(Memory), Record(Record), Log(Record) {}

  // Writes the three protocols into the firmware's page (the tables are mapped by then).
  static void Write(Machine &Cpu);
  // The handle's protocols, for the handle database.
  static std::vector<Protocol> Interfaces();

  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  std::vector<ServiceCall> TakeCalls() { return Log.TakeCalls(); }
  const std::vector<ServiceCall> &Calls() const { return Log.Calls(); }

private:
  Pool &Memory;
  Journal &Record;
  CallLog Log;
  uint64_t Caller = 0;
  std::string Prefix; // "DevicePathUtilities.AppendDevicePath: "
  unsigned Served[FIRMWARE_PROTOCOL_SLOTS] = {};
  unsigned Slot = 0;

  void Misuse(const std::string &Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, Prefix + Text);
  }
  // The path at Address (nothing for a null one); Bad set, and a problem named, when it cannot
  // be read whole.
  std::optional<std::vector<uint8_t>> Path(Machine &Cpu, const char *What, uint64_t Address,
                                           bool &Bad);
  // The node at Address, by its own length.
  std::optional<std::vector<uint8_t>> Node(Machine &Cpu, const char *What, uint64_t Address,
                                           bool &Bad);
  // A pool buffer holding Bytes, or 0 (a warning) when the pool cannot hold it.
  uint64_t Returned(Machine &Cpu, const std::vector<uint8_t> &Bytes);
  uint64_t ReturnedText(Machine &Cpu, const std::u16string &Text);

  uint64_t Utility(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ToText(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Decompress(unsigned Member, Machine &Cpu, std::vector<uint64_t> &Args);
};

} // namespace board
