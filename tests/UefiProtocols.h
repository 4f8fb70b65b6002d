// The UEFI protocols, status codes and constants that the test images and test drivers use
// beside the driver's own layer (platform/Uefi.h, which holds what the driver uses): the
// driver-model and storage protocols that binding drivers built with that layer implement and
// call.
//
// Written from the UEFI Specification 2.10: section 7.3 (OpenProtocol attributes), 8.3
// (EFI_TIME), 9.1 (EFI_LOADED_IMAGE_PROTOCOL), 11.1 and 11.5 (driver binding, component name
// 2), 12.4 (simple text output), 13.4 and 13.5 (simple file system, file protocol and its
// information types), 13.7 (disk I/O), 13.9 (block I/O) and appendix D (status codes).
#pragma once

#include "platform/Uefi.h"

// Declares the binary interfaces, status codes and GUIDs that test code shares with UEFI firmware,
// so nothing here runs by itself. Each protocol is a struct of data and function pointers, and
// each typed method takes the protocol itself as its first argument. The static_asserts hold the
// layouts to 64-bit pointers and natural alignment, so a changed field type or order stops the
// build. The protocols build on one another: a binding driver's Start opens a controller's
// protocols, Disk I/O gives byte access over Block I/O, and OpenVolume yields the root
// EFI_FILE_PROTOCOL from which other files are opened.
typedef UINT64 EFI_LBA;

// Appendix D: the statuses the test drivers return and check.
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
// For a binding driver this is the ordinary answer from Supported when a controller is not one it
// handles, not a sign of a fault.
constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
// Unlike EFI_BAD_BUFFER_SIZE, this one can be retried: GetInfo and a directory Read store the size
// they need in *BufferSize before returning it.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
// Number 9, EFI_OUT_OF_RESOURCES, is left out of this run because the driver itself returns it and
// so takes it from platform/Uefi.h.
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
// Appendix D, warning codes: the high bit clear.
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;

// UEFI 7.3, OpenProtocol: Attributes is one of these; CloseProtocol ends an open by the agent
// and controller that made it.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
// Asks only whether the protocol is present; no interface pointer is handed back, so there is
// nothing to use or close afterwards.
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
// Records a parent and child link between controllers. The firmware uses these records to find the
// children it must pass to Stop, so a bus driver that omits the open leaves its children unknown.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// Claims the protocol for one driver. A second such open gives EFI_ALREADY_STARTED for the same
// agent and controller and EFI_ACCESS_DENIED for another agent, which keeps two drivers off one
// device.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
// Has the firmware first disconnect drivers that hold the protocol BY_DRIVER; the open fails if
// one of them does not let go.
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// UEFI 9.1: EFI_LOADED_IMAGE_PROTOCOL, {5B1B31A1-9562-11D2-8E3F-00A0C969723B}.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// The field order is fixed by the firmware, which fills this in for each loaded image. Four bytes
// of padding follow Revision and another four follow LoadOptionsSize, since the next field in both
// cases is an 8-byte pointer.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters, although LoadOptions often holds a CHAR16 string.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // Both memory types must stay 4 bytes wide: they share the 8 bytes at offsets 80 to 87, and
  // Unload follows at 88 without padding.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null unless the image sets it. Unloading a started image needs this routine, which has to undo
  // what the image installed before its memory goes away.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);

// UEFI 11.1: EFI_DRIVER_BINDING_PROTOCOL, {18A031AB-B443-4D1A-A5C0-0C09261E9F71}.
struct EFI_DRIVER_BINDING_PROTOCOL;
// Called for many controllers that turn out not to match, and possibly for one already in use, so
// it must leave the device's state as it was and close whatever it opened.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(
    EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Called only after Supported succeeded for the same controller. What it opens BY_DRIVER stays
// open until Stop; on an error it has to release everything it took.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Works in two ways: with NumberOfChildren above 0 it stops just the listed children, and with 0
// it stops the controller itself and ChildHandleBuffer is not used. A bus driver therefore sees a
// call for the children before the one for the controller.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren,
                                                    EFI_HANDLE *ChildHandleBuffer);
struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Ranks drivers that could manage the same controller: a higher Version is tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  // May equal ImageHandle; an image that installs several binding protocols needs a separate
  // handle for each of the others.
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Start) == 8);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Stop) == 16);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);

// UEFI 11.5: EFI_COMPONENT_NAME2_PROTOCOL, {6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14}. Languages
// are RFC 4646 codes; SupportedLanguages lists them separated by ';'.
struct EFI_COMPONENT_NAME2_PROTOCOL;
// DriverName receives a pointer to a string the driver keeps, so the caller must neither change
// nor free it.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                const CHAR8 *Language,
                                                                const CHAR16 **DriverName);
// A null ChildHandle asks for the name of the controller itself rather than of one of its
// children.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(
    EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    const CHAR8 *Language, const CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName) == 8);
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16);

// UEFI 12.4: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL; only OutputString is called here.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);
// The type's name is already used in EFI_TEXT_STRING above, so its declaration comes from
// platform/Uefi.h and this supplies the body. The VOID * members only keep the slots in place:
// removing Reset, for example, would move OutputString from offset 8 to 0 and calls would go to
// the wrong routine.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  // Points to data, the current output mode, whereas the slots before it are function pointers.
  VOID *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

// UEFI 13.9: EFI_BLOCK_IO_PROTOCOL, {964E5B21-6459-11D2-8E39-00A0C969723B}, and its media
// record (revision 3 fields included).
struct EFI_BLOCK_IO_MEDIA {
  // Identifies the medium now in the device. Callers pass it back with each read or write, so a
  // request made for a medium since replaced fails with EFI_MEDIA_CHANGED instead of touching the
  // new one.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // The five BOOLEANs take offsets 4 to 8, so three padding bytes precede this field at 12.
  UINT32 BlockSize;
  // Alignment required of transfer buffers, in bytes; 0 and 1 both mean that any address will do.
  UINT32 IoAlign;
  // The address of the last block, not a count: with 512-byte blocks, a LastBlock of 2047 means
  // 2048 blocks, or 1 MiB.
  EFI_LBA LastBlock;
  // This field and the two after it came with later protocol revisions, so a reader must check
  // EFI_BLOCK_IO_PROTOCOL.Revision before relying on them.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

struct EFI_BLOCK_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
// Lba counts blocks but BufferSize counts bytes. A size that is not a multiple of BlockSize gives
// EFI_BAD_BUFFER_SIZE: with 512-byte blocks, 1024 reads two blocks and 1000 is refused.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                            EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
// Needed when WriteCaching is set, because a successful WriteBlocks may then have left data in the
// device's cache.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);
struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);

// UEFI 13.7: EFI_DISK_IO_PROTOCOL, {CE345171-BA0B-11D2-8E4F-00A0C969723B}: byte-addressed
// reads and writes over a Block I/O device.
struct EFI_DISK_IO_PROTOCOL;
// Offset and BufferSize are both in bytes and need no block alignment, so a read of 16 bytes at
// offset 510 may cross from one 512-byte block into the next.
typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                          UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId,
                                           UINT64 Offset, UINTN BufferSize, VOID *Buffer);
// Has no media record of its own: the MediaId its methods take comes from the Block I/O protocol
// on the same handle.
struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, ReadDisk) == 8);
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, WriteDisk) == 16);

// UEFI 8.3: EFI_TIME.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // The fields before it fill 7 bytes; this one brings Nanosecond to offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed minutes, with UTC = local time + TimeZone, so one hour east of UTC is -60. The value
  // 2047 means that no zone is given.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Second) == 6);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Daylight) == 14);

// UEFI 13.5: EFI_FILE_PROTOCOL. Revision 1 (0x00010000) has no Ex members; their slots are kept
// so that the layout of revision 2 is right too.
constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;
// Valid only together with read and write, which makes the full mode 0x8000000000000003. Write
// likewise needs read.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000;
// The attribute bits overlap the open modes, as 1 is both EFI_FILE_MODE_READ and
// EFI_FILE_READ_ONLY. They go in separate arguments of Open and must not be swapped.
constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001;
constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002;
constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004;
constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020;
// The sum 0x01 + 0x02 + 0x04 + 0x10 + 0x20; EFI_FILE_RESERVED, 0x08, is left out.
constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037;

struct EFI_FILE_PROTOCOL;
// FileName is resolved relative to This, which may be a directory or a file. Attributes matter
// only when the mode includes create. A handle returned in *NewHandle must later be passed to
// Close or Delete.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle whatever the outcome, so This must not be used again. A file that could not be
// removed is reported by the warning EFI_WARN_DELETE_FAILURE, which an EFI_ERROR test does not
// catch.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// *BufferSize is the capacity on entry and the byte count on return. End of file is a success with
// 0 bytes. On a directory each call returns one EFI_FILE_INFO, and 0 bytes marks the end of the
// entries.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// Setting all 64 bits moves to the end of the file. On a directory only 0 is accepted, and it
// restarts the listing.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// InformationType selects the structure written to Buffer, such as EFI_FILE_INFO_ID for
// EFI_FILE_INFO. Since names vary in length, callers can ask with a small buffer, then allocate
// the size returned with EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN *BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // The four Ex slots may be called only when Revision is 2 or later; a revision 1 provider need
  // not have them at all.
  VOID *OpenEx;
  VOID *ReadEx;
  VOID *WriteEx;
  VOID *FlushEx;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 24);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 48);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 72);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);

// UEFI 13.5.16: EFI_FILE_INFO, under EFI_FILE_INFO_ID {09576E92-6D3F-11D2-8E39-00A0C969723B}.
// FileName is a null-terminated string of Size - SIZE_OF_EFI_FILE_INFO bytes.
struct EFI_FILE_INFO {
  // Total bytes, including the name and its terminator: for "A.TXT" that is 80 + 6 x 2 = 92.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Only the first character is declared; the rest of the name runs on past the struct, so copying
  // by sizeof would cut longer names.
  CHAR16 FileName[1];
};
// Used instead of sizeof, which is 88: the one declared CHAR16 ends at 82 and is padded to a
// multiple of 8.
constexpr UINTN SIZE_OF_EFI_FILE_INFO = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == SIZE_OF_EFI_FILE_INFO);

// UEFI 13.5.17: EFI_FILE_SYSTEM_INFO, under EFI_FILE_SYSTEM_INFO_ID
// {09576E93-6D3F-11D2-8E39-00A0C969723B}. The 64-bit fields after ReadOnly are 8-aligned.
struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
// Again smaller than sizeof, here 40, because VolumeLabel starts right after BlockSize at 36 and
// tail padding follows it. Adding the label's bytes to sizeof would give a Size that is too large.
constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = 36;
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == SIZE_OF_EFI_FILE_SYSTEM_INFO);

// UEFI 13.4: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, {964E5B22-6459-11D2-8E39-00A0C969723B}.
constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Each successful call gives a handle to the root directory in *Root, which the caller must
// release with its Close.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// The GUIDs of the protocols and information types above, as the sections that define them give
// them. Constants only: nothing is emitted into an image that does not refer to them.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// inline lets each source file that includes this header share one definition, where a plain
// external definition would clash at link time.
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {
    0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Differs from EFI_BLOCK_IO_PROTOCOL_GUID only in the last digit of the first word, 22 against 21,
// so a comparison has to cover that word too.
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
