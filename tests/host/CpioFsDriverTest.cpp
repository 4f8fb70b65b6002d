// The cpio file-system driver through its protocols: the driver binding (UEFI 2.10 section 11.1)
// on a fake firmware with disks made from cpio volumes, and the file protocol (13.5) on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CpioArchive.h"
#include "DriverModelFirmware.h"
#include "tests/board/drivers/CpioFs.h"

namespace {

std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

class CpioFsDriver : public ::testing::TestWithParam<uint32_t> {
protected:
  void SetUp() override {
    Image = Firmware.NewHandle();
    ASSERT_EQ(EFI_SUCCESS, Firmware.Install(&Image, {{EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded}}));
    ASSERT_EQ(EFI_SUCCESS, cpiofs::Install(Image, &Firmware.SystemTable));
    Binding = cpiofs::Binding();
  }

  // A disk holding the tree's volume, in blocks of the parameter's size.
  DriverModelFirmware::Disk &VolumeDisk() {
    return Firmware.AddDisk(MakeArchive(Folder, GetParam()), GetParam());
  }

  // The root directory of a started volume on Disk.
  EFI_FILE_PROTOCOL *Root(DriverModelFirmware::Disk &Disk) {
    auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
        Firmware.Find(Disk.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_NE(nullptr, FileSystem);
    if (FileSystem != nullptr) {
      EXPECT_EQ(EFI_SUCCESS, FileSystem->OpenVolume(FileSystem, &Root));
    }
    return Root;
  }

  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *From, const std::string &Name,
                          EFI_STATUS Expected = EFI_SUCCESS) {
    EFI_FILE_PROTOCOL *File = nullptr;
    std::u16string Name16 = Wide(Name);
    EXPECT_EQ(Expected, From->Open(From, &File, Name16.c_str(), EFI_FILE_MODE_READ, 0)) << Name;
    return File;
  }

  std::vector<uint8_t> ReadAll(EFI_FILE_PROTOCOL *File, UINTN Chunk) {
    std::vector<uint8_t> All;
    for (;;) {
      std::vector<uint8_t> Buffer(Chunk);
      UINTN Size = Chunk;
      EXPECT_EQ(EFI_SUCCESS, File->Read(File, &Size, Buffer.data()));
      if (Size == 0) {
        return All;
      }
      All.insert(All.end(), Buffer.begin(), Buffer.begin() + static_cast<long>(Size));
    }
  }

  TempFolder Folder;
  DriverModelFirmware Firmware;
  EFI_HANDLE Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
};

// The entry puts the driver binding (version 0x10, this image's handles) and component name 2
// on the image handle; the driver names itself in English only.
TEST_P(CpioFsDriver, EntryInstallsTheBindingOnTheImageHandle) {
  EXPECT_EQ(Binding, Firmware.Find(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(0x10u, Binding->Version);
  EXPECT_EQ(Image, Binding->ImageHandle);
  EXPECT_EQ(Image, Binding->DriverBindingHandle);
  auto *Name = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      Firmware.Find(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  ASSERT_NE(nullptr, Name);
  EXPECT_STREQ("en", Name->SupportedLanguages);
  const CHAR16 *Text = nullptr;
  EXPECT_EQ(EFI_SUCCESS, Name->GetDriverName(Name, "en", &Text));
  EXPECT_EQ(u"Read-only cpio (newc) file system driver", std::u16string(Text));
  EXPECT_EQ(EFI_UNSUPPORTED, Name->GetDriverName(Name, "fr", &Text));
}

// Supported says yes to a cpio volume and no to anything else, and leaves nothing open either way
// (UEFI 11.1.1); a handle without Disk I/O gets OpenProtocol's answer.
TEST_P(CpioFsDriver, SupportedLooksAndClosesAgain) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  DriverModelFirmware::Disk &Blank =
      Firmware.AddDisk(std::vector<uint8_t>(GetParam() * 4, 0), GetParam());
  EFI_HANDLE Bare = Firmware.NewHandle();
  EXPECT_EQ(EFI_SUCCESS, Binding->Supported(Binding, Volume.Handle, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, Blank.Handle, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, Bare, nullptr));
  EXPECT_TRUE(Firmware.OpensBy(Image).empty());
  EXPECT_TRUE(Firmware.Live.empty());
}

// Start installs the file system and keeps Disk I/O open BY_DRIVER; a second connect is told the
// driver already runs there, and another driver is denied the disk (UEFI 7.3).
TEST_P(CpioFsDriver, StartBindsTheDiskExclusively) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EXPECT_NE(nullptr, Firmware.Find(Volume.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  bool ByDriver = false;
  for (const auto &Open : Firmware.OpensBy(Image)) {
    ByDriver |= SameGuid(Open.Protocol, EFI_DISK_IO_PROTOCOL_GUID) &&
                Open.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && Open.Controller == Volume.Handle;
  }
  EXPECT_TRUE(ByDriver);
  EXPECT_EQ(EFI_ALREADY_STARTED, Binding->Supported(Binding, Volume.Handle, nullptr));
  VOID *Interface = nullptr;
  EFI_HANDLE Other = Firmware.NewHandle();
  EXPECT_EQ(EFI_ACCESS_DENIED,
            Firmware.Table.OpenProtocol(Volume.Handle, &EFI_DISK_IO_PROTOCOL_GUID, &Interface,
                                        Other, Volume.Handle, EFI_OPEN_PROTOCOL_BY_DRIVER));
  EXPECT_EQ(0u, Volume.OutOfBounds);
}

// Stop refuses while a file is open, then takes the file system off, closes what Start opened and
// frees all pool (UEFI 11.1.3).
TEST_P(CpioFsDriver, StopUndoesStart) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  EXPECT_EQ(EFI_ACCESS_DENIED, Binding->Stop(Binding, Volume.Handle, 0, nullptr));
  EXPECT_NE(nullptr, Firmware.Find(Volume.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_EQ(EFI_SUCCESS, RootDir->Close(RootDir));
  EXPECT_EQ(EFI_SUCCESS, Binding->Stop(Binding, Volume.Handle, 0, nullptr));
  EXPECT_EQ(nullptr, Firmware.Find(Volume.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_TRUE(Firmware.OpensBy(Image).empty());
  EXPECT_TRUE(Firmware.Live.empty());
  EXPECT_TRUE(Firmware.Errors.empty());
  EXPECT_EQ(EFI_SUCCESS, Binding->Supported(Binding, Volume.Handle, nullptr));
}

// A volume that passes the quick look but is cut short fails Start as corrupted, with nothing
// installed, open or allocated afterwards.
TEST_P(CpioFsDriver, StartRefusesATruncatedVolume) {
  std::vector<uint8_t> Bytes = MakeArchive(Folder, GetParam());
  Bytes.resize(GetParam() * 2); // the trailer lies past the first 1024 or 4096 bytes
  std::fill(Bytes.begin() + 1000, Bytes.end(), 0);
  DriverModelFirmware::Disk &Cut = Firmware.AddDisk(Bytes, GetParam());
  EXPECT_EQ(EFI_SUCCESS, Binding->Supported(Binding, Cut.Handle, nullptr));
  EXPECT_EQ(EFI_VOLUME_CORRUPTED, Binding->Start(Binding, Cut.Handle, nullptr));
  EXPECT_EQ(nullptr, Firmware.Find(Cut.Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_TRUE(Firmware.OpensBy(Image).empty());
  EXPECT_TRUE(Firmware.Live.empty());
  EXPECT_EQ(0u, Cut.OutOfBounds);
}

// Files read back through Disk I/O as cpio stored them, whatever the chunk size; names resolve
// with '\', "." and ".." (UEFI 13.5.2); a name that is not there is EFI_NOT_FOUND.
TEST_P(CpioFsDriver, FilesReadBackThroughTheDriver) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  const std::string Hello = "Hello, volume\n";
  struct Case {
    const char *Name;
    std::vector<uint8_t> Contents;
  };
  const Case Cases[] = {
      {"hello.txt", {Hello.begin(), Hello.end()}},
      {"\\docs\\..\\hello.txt", {Hello.begin(), Hello.end()}},
      {"docs\\readme.md", std::vector<uint8_t>(600, 'r')},
      {".\\docs\\empty", {}},
      {"sub\\deep\\file.bin", FileBinContents()},
  };
  for (const Case &Test : Cases) {
    for (UINTN Chunk : {UINTN{1}, UINTN{7}, UINTN{512}, UINTN{8192}}) {
      EFI_FILE_PROTOCOL *File = Open(RootDir, Test.Name);
      ASSERT_NE(nullptr, File) << Test.Name;
      EXPECT_EQ(Test.Contents, ReadAll(File, Chunk)) << Test.Name << " chunk " << Chunk;
      EXPECT_EQ(EFI_SUCCESS, File->Close(File));
    }
  }
  // Relative to a file handle: the file's own directory.
  EFI_FILE_PROTOCOL *Readme = Open(RootDir, "docs\\readme.md");
  EFI_FILE_PROTOCOL *Sibling = Open(Readme, "empty");
  EXPECT_NE(nullptr, Sibling);
  for (const char *Missing : {"nothing", "docs\\nothing", "hello.txt\\x", "..", "docs\\..\\.."}) {
    EXPECT_EQ(nullptr, Open(RootDir, Missing, EFI_NOT_FOUND));
  }
  Sibling->Close(Sibling);
  Readme->Close(Readme);
  RootDir->Close(RootDir);
  EXPECT_EQ(0u, Volume.OutOfBounds);
}

struct Listed {
  std::string Name;
  uint64_t Size;
  uint64_t Attribute;
  bool operator==(const Listed &) const = default;
};

// A directory read gives one EFI_FILE_INFO per call and 0 bytes at its end; a buffer too small
// gets EFI_BUFFER_TOO_SMALL with the size needed (80 bytes and the name's UCS-2 with its null)
// and the same entry on the next call; SetPosition(0) starts over (UEFI 13.5.5, 13.5.8).
TEST_P(CpioFsDriver, DirectoriesListOneEntryPerRead) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  UINTN Size = 10;
  alignas(8) uint8_t Buffer[512];
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, RootDir->Read(RootDir, &Size, Buffer));
  EXPECT_EQ(80u + 5 * 2, Size); // "docs" and its null
  constexpr uint64_t RO = EFI_FILE_READ_ONLY, DIR = EFI_FILE_DIRECTORY;
  const std::vector<Listed> Expected = {
      {"docs", 0, RO | DIR}, {"hello.txt", 14, RO}, {"sub", 0, RO | DIR}};
  for (int Pass = 0; Pass < 2; Pass++) {
    std::vector<Listed> Seen;
    for (;;) {
      Size = sizeof Buffer;
      ASSERT_EQ(EFI_SUCCESS, RootDir->Read(RootDir, &Size, Buffer));
      if (Size == 0) {
        break;
      }
      auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
      std::u16string Name(Info->FileName);
      EXPECT_EQ(Info->Size, Size);
      EXPECT_EQ(80u + (Name.size() + 1) * 2, Size);
      Seen.push_back({std::string(Name.begin(), Name.end()), Info->FileSize, Info->Attribute});
    }
    EXPECT_EQ(Expected, Seen) << "pass " << Pass;
    EXPECT_EQ(EFI_SUCCESS, RootDir->SetPosition(RootDir, 0));
  }
  UINT64 Position = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, RootDir->SetPosition(RootDir, 5));
  EXPECT_EQ(EFI_UNSUPPORTED, RootDir->GetPosition(RootDir, &Position));
  RootDir->Close(RootDir);
}

// GetInfo: EFI_FILE_INFO with the size, read-only attribute and cpio's time as the three times;
// the root's name is empty; EFI_FILE_SYSTEM_INFO gives a read-only volume the medium's size with
// no free space; other types are EFI_UNSUPPORTED (UEFI 13.5.12, 13.5.16, 13.5.17).
TEST_P(CpioFsDriver, GetInfoDescribesFilesAndTheVolume) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  EFI_FILE_PROTOCOL *Hello = Open(RootDir, "hello.txt");
  alignas(8) uint8_t Buffer[256];
  UINTN Size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Hello->GetInfo(Hello, &EFI_FILE_INFO_ID, &Size, Buffer));
  EXPECT_EQ(80u + 10 * 2, Size);
  ASSERT_EQ(EFI_SUCCESS, Hello->GetInfo(Hello, &EFI_FILE_INFO_ID, &Size, Buffer));
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
  EXPECT_EQ(100u, Info->Size);
  EXPECT_EQ(14u, Info->FileSize);
  EXPECT_EQ(16u, Info->PhysicalSize); // newc pads file data to 4 bytes
  EXPECT_EQ(EFI_FILE_READ_ONLY, Info->Attribute);
  EXPECT_EQ(u"hello.txt", std::u16string(Info->FileName));
  for (const EFI_TIME &Time : {Info->CreateTime, Info->LastAccessTime, Info->ModificationTime}) {
    EXPECT_EQ(2023, Time.Year);
    EXPECT_EQ(11, Time.Month);
    EXPECT_EQ(14, Time.Day);
    EXPECT_EQ(22, Time.Hour);
    EXPECT_EQ(13, Time.Minute);
    EXPECT_EQ(20, Time.Second);
  }
  Size = sizeof Buffer;
  ASSERT_EQ(EFI_SUCCESS, RootDir->GetInfo(RootDir, &EFI_FILE_INFO_ID, &Size, Buffer));
  EXPECT_EQ(82u, Size);
  EXPECT_EQ(EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY, Info->Attribute);
  EXPECT_EQ(u"", std::u16string(Info->FileName));

  Size = sizeof Buffer;
  ASSERT_EQ(EFI_SUCCESS, Hello->GetInfo(Hello, &EFI_FILE_SYSTEM_INFO_ID, &Size, Buffer));
  auto *System = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  EXPECT_EQ(38u, Size);
  EXPECT_EQ(38u, System->Size);
  EXPECT_EQ(1, System->ReadOnly);
  EXPECT_EQ(Volume.Bytes.size(), System->VolumeSize);
  EXPECT_EQ(0u, System->FreeSpace);
  EXPECT_EQ(GetParam(), System->BlockSize);
  EXPECT_EQ(0, System->VolumeLabel[0]);
  const EFI_GUID Other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(EFI_UNSUPPORTED, Hello->GetInfo(Hello, &Other, &Size, Buffer));
  Hello->Close(Hello);
  RootDir->Close(RootDir);
}

// Positions (UEFI 13.5.8, 13.5.9): SetPosition moves within and past the end; all ones is the
// end; a read at the end gives 0 bytes and a read past it EFI_DEVICE_ERROR.
TEST_P(CpioFsDriver, PositionsFollowTheFileRules) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  EFI_FILE_PROTOCOL *Hello = Open(RootDir, "hello.txt");
  uint8_t Buffer[32];
  UINTN Size = 5;
  UINT64 Position = 99;
  ASSERT_EQ(EFI_SUCCESS, Hello->SetPosition(Hello, 7));
  ASSERT_EQ(EFI_SUCCESS, Hello->Read(Hello, &Size, Buffer));
  EXPECT_EQ(5u, Size);
  EXPECT_EQ(0, std::memcmp("volum", Buffer, 5));
  EXPECT_EQ(EFI_SUCCESS, Hello->GetPosition(Hello, &Position));
  EXPECT_EQ(12u, Position);
  EXPECT_EQ(EFI_SUCCESS, Hello->SetPosition(Hello, 0xFFFFFFFFFFFFFFFF));
  EXPECT_EQ(EFI_SUCCESS, Hello->GetPosition(Hello, &Position));
  EXPECT_EQ(14u, Position);
  Size = sizeof Buffer;
  EXPECT_EQ(EFI_SUCCESS, Hello->Read(Hello, &Size, Buffer));
  EXPECT_EQ(0u, Size);
  EXPECT_EQ(EFI_SUCCESS, Hello->SetPosition(Hello, 15));
  Size = sizeof Buffer;
  EXPECT_EQ(EFI_DEVICE_ERROR, Hello->Read(Hello, &Size, Buffer));
  Hello->Close(Hello);
  RootDir->Close(RootDir);
}

// Nothing changes a read-only volume: opening to write or create is EFI_WRITE_PROTECTED, a bad
// mode EFI_INVALID_PARAMETER, Write and Flush EFI_ACCESS_DENIED on a read-only handle (Write on a
// directory EFI_UNSUPPORTED), SetInfo EFI_WRITE_PROTECTED, and Delete closes the handle with
// EFI_WARN_DELETE_FAILURE; the disk is never written.
TEST_P(CpioFsDriver, ReadOnlyVolumeRefusesChanges) {
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  const std::vector<uint8_t> Before = Volume.Bytes;
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EFI_FILE_PROTOCOL *RootDir = Root(Volume);
  ASSERT_NE(nullptr, RootDir);
  EFI_FILE_PROTOCOL *File = nullptr;
  constexpr UINT64 RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  struct Mode {
    UINT64 OpenMode;
    EFI_STATUS Status;
  };
  for (const Mode &Case :
       {Mode{RW, EFI_WRITE_PROTECTED}, Mode{RW | EFI_FILE_MODE_CREATE, EFI_WRITE_PROTECTED},
        Mode{0, EFI_INVALID_PARAMETER}, Mode{EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
        Mode{EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, EFI_INVALID_PARAMETER}}) {
    EXPECT_EQ(Case.Status, RootDir->Open(RootDir, &File, u"hello.txt", Case.OpenMode, 0))
        << Case.OpenMode;
  }
  EFI_FILE_PROTOCOL *Hello = Open(RootDir, "hello.txt");
  uint8_t Data[4] = {1, 2, 3, 4};
  UINTN Size = sizeof Data;
  EXPECT_EQ(EFI_ACCESS_DENIED, Hello->Write(Hello, &Size, Data));
  EXPECT_EQ(EFI_UNSUPPORTED, RootDir->Write(RootDir, &Size, Data));
  EXPECT_EQ(EFI_ACCESS_DENIED, Hello->Flush(Hello));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Hello->SetInfo(Hello, &EFI_FILE_INFO_ID, sizeof Data, Data));
  const size_t LiveBefore = Firmware.Live.size();
  EXPECT_EQ(EFI_WARN_DELETE_FAILURE, Hello->Delete(Hello));
  EXPECT_EQ(LiveBefore - 1, Firmware.Live.size());
  RootDir->Close(RootDir);
  EXPECT_EQ(EFI_SUCCESS, Binding->Stop(Binding, Volume.Handle, 0, nullptr));
  EXPECT_EQ(Before, Volume.Bytes);
  EXPECT_TRUE(Firmware.Live.empty());
}

// The entry gives the loaded image an Unload (UEFI 9.1), which refuses while a volume is started
// and otherwise takes the driver's protocols off the image handle.
TEST_P(CpioFsDriver, UnloadWaitsForEveryVolumeToStop) {
  ASSERT_NE(nullptr, Loaded.Unload);
  DriverModelFirmware::Disk &Volume = VolumeDisk();
  ASSERT_EQ(EFI_SUCCESS, Binding->Start(Binding, Volume.Handle, nullptr));
  EXPECT_EQ(EFI_ACCESS_DENIED, Loaded.Unload(Image));
  EXPECT_NE(nullptr, Firmware.Find(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  ASSERT_EQ(EFI_SUCCESS, Binding->Stop(Binding, Volume.Handle, 0, nullptr));
  EXPECT_EQ(EFI_SUCCESS, Loaded.Unload(Image));
  EXPECT_EQ(nullptr, Firmware.Find(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(nullptr, Firmware.Find(Image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  EXPECT_NE(nullptr, Firmware.Find(Image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CpioFsDriver, ::testing::Values(512u, 2048u));

} // namespace
