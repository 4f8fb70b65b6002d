/*
 * Fakes, in host memory, the UEFI boot services for pool memory, protocol installation and
 * protocol opens, and serves disks from byte vectors. The constructor puts plain functions into
 * the boot services table; these carry no context argument, so they reach the object through one
 * shared pointer and pass most work to its methods. The handle map is the central state: installs,
 * uninstalls, opens and closes all read or change a handle's protocol list and open records there.
 * Disk reads take another path and find their disk from the protocol pointer alone.
 */
#include "DriverModelFirmware.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Set by the constructor and cleared by the destructor. The table's functions use it unchecked, so
// an instance must be alive during each call, and a second instance would take over the first
// one's calls.
DriverModelFirmware *Current;

// The arguments are read as GUID pointer, interface pointer, and so on up to a null GUID pointer:
// G1, I1, G2, I2, null gives two pairs. Without that null the loop would read past the arguments.
// GUIDs are copied, interfaces kept as pointers.
std::vector<std::pair<EFI_GUID, VOID *>> Pairs(va_list Arguments) {
  std::vector<std::pair<EFI_GUID, VOID *>> List;
  for (;;) {
    auto *Guid = va_arg(Arguments, const EFI_GUID *);
    if (Guid == nullptr) {
      return List;
    }
    List.push_back({*Guid, va_arg(Arguments, VOID *)});
  }
}

// A request for 0 bytes still allocates one, since malloc(0) may return null. Each buffer is
// recorded in Live, which lets FreePool recognise it and the destructor release what is left.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  std::memset(*Buffer, 0xA5, Size); // pool memory arrives holding old data
  Current->Live.insert(*Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  // Erasing from Live comes before the release, so a second free of the same buffer finds no
  // record and ends up in Errors instead of reaching std::free.
  if (Current->Live.erase(Buffer) == 0) {
    Current->Errors.push_back("FreePool of a buffer not allocated");
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE *Handle, ...) {
  va_list Arguments;
  va_start(Arguments, Handle);
  auto List = Pairs(Arguments);
  va_end(Arguments);
  return Current->Install(Handle, List);
}

EFI_STATUS EFIAPI UninstallMultiple(EFI_HANDLE Handle, ...) {
  va_list Arguments;
  va_start(Arguments, Handle);
  auto List = Pairs(Arguments);
  va_end(Arguments);
  return Current->Uninstall(Handle, List);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  return Current->Open(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                EFI_HANDLE Controller) {
  return Current->Close(Handle, Protocol, Agent, Controller);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  VOID *Found = Current->Find(Handle, *Protocol);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

// Steps back from the DiskIo member to the Disk around it: with the member 64 bytes in, it
// subtracts 64. This holds only for a protocol embedded in a Disk.
DriverModelFirmware::Disk *DiskOf(EFI_DISK_IO_PROTOCOL *This) {
  return reinterpret_cast<DriverModelFirmware::Disk *>(reinterpret_cast<uint8_t *>(This) -
                                                       offsetof(DriverModelFirmware::Disk, DiskIo));
}

// UEFI 13.7.2: a read with another media id is EFI_MEDIA_CHANGED; one past the medium is
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                           UINTN BufferSize, VOID *Buffer) {
  DriverModelFirmware::Disk *Disk = DiskOf(This);
  // Counted before the checks, so refused reads are included.
  Disk->Reads++;
  if (MediaId != Disk->Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  // The first test keeps the unsigned subtraction from wrapping. With 4096 bytes, a read of 200 at
  // 4000 is refused because only 96 remain; adding offset and size instead could overflow.
  if (Offset > Disk->Bytes.size() || Disk->Bytes.size() - Offset < BufferSize) {
    Disk->OutOfBounds++;
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Disk->Bytes.data() + Offset, BufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *) {
  return EFI_WRITE_PROTECTED;
}

} // namespace

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, 16) == 0; }

DriverModelFirmware::DriverModelFirmware() {
  Current = this;
  Table.AllocatePool = AllocatePool;
  Table.FreePool = FreePool;
  Table.HandleProtocol = HandleProtocol;
  Table.InstallMultipleProtocolInterfaces = InstallMultiple;
  Table.UninstallMultipleProtocolInterfaces = UninstallMultiple;
  Table.OpenProtocol = OpenProtocol;
  Table.CloseProtocol = CloseProtocol;
  SystemTable.BootServices = &Table;
}

DriverModelFirmware::~DriverModelFirmware() {
  for (VOID *Buffer : Live) {
    std::free(Buffer);
  }
  Current = nullptr;
}

// The address of a separately allocated cell serves as the handle, so it is unique and stays valid
// as the vector grows.
EFI_HANDLE DriverModelFirmware::NewHandle() {
  HandleCells.push_back(std::make_unique<uint64_t>(0));
  EFI_HANDLE Handle = HandleCells.back().get();
  // The subscript alone creates the empty entry that makes the handle known to Find and Install.
  Handles[Handle];
  return Handle;
}

DriverModelFirmware::Disk &DriverModelFirmware::AddDisk(std::vector<uint8_t> Bytes,
                                                        uint32_t BlockSize) {
  // Held by pointer because the protocols and the returned reference point into the Disk, which
  // must not move when more disks are added.
  Disks.push_back(std::make_unique<Disk>());
  Disk &New = *Disks.back();
  New.Bytes = std::move(Bytes);
  New.Media.MediaId = 1;
  New.Media.MediaPresent = 1;
  New.Media.ReadOnly = 1;
  New.Media.BlockSize = BlockSize;
  // The index of the last whole block: 4096 bytes in 512-byte blocks give 8 - 1 = 7. Bytes must
  // fill at least one block, and BlockSize must not be 0.
  New.Media.LastBlock = New.Bytes.size() / BlockSize - 1;
  New.BlockIo.Revision = 0x00010000;
  New.BlockIo.Media = &New.Media;
  New.DiskIo.Revision = 0x00010000;
  New.DiskIo.ReadDisk = ReadDisk;
  New.DiskIo.WriteDisk = WriteDisk;
  New.Handle = NewHandle();
  Handles[New.Handle].Protocols = {{EFI_BLOCK_IO_PROTOCOL_GUID, &New.BlockIo},
                                   {EFI_DISK_IO_PROTOCOL_GUID, &New.DiskIo}};
  return New;
}

// An unknown handle and a protocol that is not installed both give null.
VOID *DriverModelFirmware::Find(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  auto Entry = Handles.find(Handle);
  if (Entry == Handles.end()) {
    return nullptr;
  }
  for (const auto &[Guid, Interface] : Entry->second.Protocols) {
    if (SameGuid(Guid, Protocol)) {
      return Interface;
    }
  }
  return nullptr;
}

// Returns copies grouped by handle, not in the order the opens were made.
std::vector<DriverModelFirmware::OpenRecord> DriverModelFirmware::OpensBy(EFI_HANDLE Agent) const {
  std::vector<OpenRecord> Found;
  for (const auto &[Handle, Entry] : Handles) {
    for (const OpenRecord &Open : Entry.Opens) {
      if (Open.Agent == Agent) {
        Found.push_back(Open);
      }
    }
  }
  return Found;
}

EFI_STATUS DriverModelFirmware::Install(EFI_HANDLE *Handle,
                                        const std::vector<std::pair<EFI_GUID, VOID *>> &List) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle asks for a new one, which is written back to the caller.
  if (*Handle == nullptr) {
    *Handle = NewHandle();
  } else if (Handles.count(*Handle) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // All pairs are checked before the first is added, so a refusal leaves the handle's protocols as
  // they were.
  for (const auto &[Guid, Interface] : List) {
    if (Find(*Handle, Guid) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
  }
  for (const auto &Pair : List) {
    Handles[*Handle].Protocols.push_back(Pair);
  }
  return EFI_SUCCESS;
}

// UEFI 7.3, UninstallProtocolInterface: an interface some driver holds BY_DRIVER stays installed
// (EFI_ACCESS_DENIED; this firmware does not disconnect it); other opens of it end with it.
EFI_STATUS DriverModelFirmware::Uninstall(EFI_HANDLE Handle,
                                          const std::vector<std::pair<EFI_GUID, VOID *>> &List) {
  auto Entry = Handles.find(Handle);
  if (Entry == Handles.end()) {
    return EFI_INVALID_PARAMETER;
  }
  auto &Protocols = Entry->second.Protocols;
  for (const auto &[Guid, Interface] : List) {
    // Both GUID and interface pointer must match what was installed.
    auto At = std::find_if(Protocols.begin(), Protocols.end(), [&](const auto &Installed) {
      return SameGuid(Installed.first, Guid) && Installed.second == Interface;
    });
    if (At == Protocols.end()) {
      return EFI_INVALID_PARAMETER;
    }
    auto &Opens = Entry->second.Opens;
    for (const OpenRecord &Open : Opens) {
      if (SameGuid(Open.Protocol, Guid) && (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        return EFI_ACCESS_DENIED;
      }
    }
    std::erase_if(Opens, [&](const OpenRecord &Open) { return SameGuid(Open.Protocol, Guid); });
    Protocols.erase(At);
  }
  return EFI_SUCCESS;
}

// UEFI 7.3, OpenProtocol: BY_DRIVER by the same agent is EFI_ALREADY_STARTED, by another agent
// EFI_ACCESS_DENIED; GET_PROTOCOL always succeeds on an installed protocol.
EFI_STATUS DriverModelFirmware::Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                     EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  // Only Attributes of exactly 0x04 may come with a null Interface, hence the guarded store at the
  // end.
  if (Protocol == nullptr || (Interface == nullptr && Attributes != 0x04)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Found = Find(Handle, *Protocol);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
    // A conflicting open still hands back the interface but adds no record.
    for (const OpenRecord &Open : Handles[Handle].Opens) {
      if (SameGuid(Open.Protocol, *Protocol) && (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        *Interface = Found;
        return Open.Agent == Agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
      }
    }
  }
  Handles[Handle].Opens.push_back({*Protocol, Agent, Controller, Attributes});
  if (Interface != nullptr) {
    *Interface = Found;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DriverModelFirmware::Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                      EFI_HANDLE Controller) {
  if (Protocol == nullptr || Find(Handle, *Protocol) == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto &Opens = Handles[Handle].Opens;
  size_t Before = Opens.size();
  // Removes every record matching protocol, agent and controller, whatever its attributes; an
  // unchanged size means none matched.
  std::erase_if(Opens, [&](const OpenRecord &Open) {
    return SameGuid(Open.Protocol, *Protocol) && Open.Agent == Agent &&
           Open.Controller == Controller;
  });
  return Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}
