// A boot-services table for host tests of binding drivers: pool, a protocol database with the
// open records of OpenProtocol (UEFI 2.10 section 7.3), and disks with Block I/O and Disk I/O
// over bytes in memory (sections 13.7 and 13.9).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/UefiProtocols.h"

class DriverModelFirmware {
public:
  DriverModelFirmware();  // makes this the table the service functions reach
  ~DriverModelFirmware(); // frees the pool still live

  EFI_BOOT_SERVICES Table{};
  EFI_SYSTEM_TABLE SystemTable{};

  struct OpenRecord {
    EFI_GUID Protocol;
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
  };
  struct HandleEntry {
    std::vector<std::pair<EFI_GUID, VOID *>> Protocols;
    std::vector<OpenRecord> Opens;
  };
  std::map<EFI_HANDLE, HandleEntry> Handles;
  std::set<VOID *> Live; // pool buffers not yet freed
  std::vector<std::string> Errors;

  // A disk over Bytes: a new handle with Block I/O (media id 1, present, read-only) and Disk
  // I/O. Reads that would leave the medium answer EFI_INVALID_PARAMETER and are counted.
  struct Disk {
    EFI_BLOCK_IO_MEDIA Media{};
    EFI_BLOCK_IO_PROTOCOL BlockIo{};
    EFI_DISK_IO_PROTOCOL DiskIo{};
    std::vector<uint8_t> Bytes;
    unsigned Reads = 0;
    unsigned OutOfBounds = 0;
    EFI_HANDLE Handle = nullptr;
  };
  Disk &AddDisk(std::vector<uint8_t> Bytes, uint32_t BlockSize);
  EFI_HANDLE NewHandle(); // an empty handle, as for an image

  VOID *Find(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Open records on every handle by Agent.
  std::vector<OpenRecord> OpensBy(EFI_HANDLE Agent) const;

  // Service implementations, reached through Table.
  EFI_STATUS Install(EFI_HANDLE *Handle, const std::vector<std::pair<EFI_GUID, VOID *>> &Pairs);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const std::vector<std::pair<EFI_GUID, VOID *>> &Pairs);
  EFI_STATUS Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                  EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                   EFI_HANDLE Controller);

private:
  std::vector<std::unique_ptr<Disk>> Disks;
  std::vector<std::unique_ptr<uint64_t>> HandleCells; // handle values: addresses of these
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
