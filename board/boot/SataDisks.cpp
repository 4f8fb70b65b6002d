#include "board/boot/SataDisks.h"

#include <memory>

namespace board {

namespace {

// A disk file as the SATA disk's medium.
class FileMedium : public SataMedium {
public:
  explicit FileMedium(std::unique_ptr<DiskFile> File) : File(std::move(File)) {}
  uint64_t Bytes() const override { return File->Size(); }
  bool Read(uint64_t Offset, void *Into, uint64_t Size) override {
    return File->Read(Offset, Into, Size);
  }
  bool Write(uint64_t Offset, const void *From, uint64_t Size) override {
    return File->Write(Offset, From, Size);
  }
  bool Flush() override { return File->Flush(); }

private:
  std::unique_ptr<DiskFile> File;
};

} // namespace

std::optional<std::string> GuestDma::Refusal(uint64_t Address, uint64_t Size,
                                             bool DeviceWrites) const {
  // DriverMemory's checks do not write; the machine it holds is only read through them.
  return DriverMemory(Cpu, Memory).Refusal(Address, Size, DeviceWrites);
}

bool GuestDma::Read(uint64_t Address, void *Into, uint64_t Size) const {
  return DriverMemory(Cpu, Memory).GuestRead(Address, Into, Size);
}

bool GuestDma::Write(uint64_t Address, const void *From, uint64_t Size) {
  return DriverMemory(Cpu, Memory).GuestWrite(Address, From, Size);
}

bool AttachSataDisks(Soc &Devices, const std::vector<SataConfig> &Disks, std::string &Error) {
  for (const SataConfig &Each : Disks) {
    auto File = std::make_unique<DiskFile>();
    if (!CheckDisk(Each.Disk, Error) || !File->Open(Each.Disk, Error)) {
      return false;
    }
    // The serial number tells the disks apart: the controller's place in the table.
    Devices.AttachSata(Each.Controller,
                       std::make_unique<SataDisk>(
                           std::make_unique<FileMedium>(std::move(File)), Each.Disk.Writable,
                           Each.Disk.Path, "EFIBOARD-SATA-" + std::to_string(Each.Controller)));
  }
  return true;
}

} // namespace board
