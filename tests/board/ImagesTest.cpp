// The table of a boot's images (UEFI 2.10 section 7.4 LoadImage and UnloadImage, sections 9.1
// and 9.2): where each is laid out, its image handle and records, finding it again, unloading.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "board/firmware/images/Images.h"

namespace {

using namespace boardtest;

constexpr uint64_t BASE = 0x200000000;

// A machine with the records page mapped, and the table over it.
struct Table {
  board::Machine Cpu;
  board::Handles Database;
  board::PageMemory Map;
  std::unique_ptr<board::ImageTable> Images;

  explicit Table(uint64_t Base = BASE) {
    std::string Error;
    EXPECT_TRUE(Cpu.Open(Error) && board::MapRegion(Cpu, board::IMAGE_RECORD_REGION, Error))
        << Error;
    Images = std::make_unique<board::ImageTable>(Cpu, Database, Map, Base, Base);
  }
  const board::ImageEntry *Load(const board::ImageOrigin &Origin = {}) {
    std::string Problem;
    const board::ImageEntry *Laid = Images->Load(DriverImage(), Origin, Problem);
    EXPECT_NE(nullptr, Laid) << Problem;
    return Laid;
  }
  board::efi::LoadedImageProtocol Protocol(const board::ImageEntry &Entry) {
    board::efi::LoadedImageProtocol P{};
    EXPECT_TRUE(Cpu.Read(Entry.Records.LoadedImage, &P, sizeof P));
    return P;
  }
  bool HasRecords(uint64_t Handle) const {
    for (const auto &Entry : Database.Firmware()) {
      if (Entry.Value == Handle) {
        return Entry.Protocols.size() == 2;
      }
    }
    return false;
  }
};

// The driver image is 16 KiB: each image gets a room of 1 MiB, the first at the load base, the
// next one room above; each its handle (0x3FFFFF000 up), its 2 KiB records slot (0x600040000
// up) with ParentHandle and DeviceHandle as the loader gave them, ImageBase and ImageSize as laid
// out, and both protocols on its handle.
TEST(ImageTable, EachImageInARoomOfItsOwnWithItsHandleAndRecords) {
  struct Case {
    uint64_t Base, Handle, Records, Parent, Device;
  };
  const Case Cases[] = {{BASE, 0x3FFFFF000, 0x600040000, 0, 0},
                        {BASE + 0x100000, 0x3FFFFF001, 0x600040800, 0x3FFFFF000, 0},
                        {BASE + 0x200000, 0x3FFFFF002, 0x600041000, 0x3FFFFF001, 0x400000010}};
  Table T;
  for (const Case &C : Cases) {
    const board::ImageEntry *Laid = T.Load({C.Parent, C.Device, {}, {}});
    ASSERT_NE(nullptr, Laid);
    EXPECT_EQ(C.Base, Laid->Base);
    EXPECT_EQ(C.Handle, Laid->Handle);
    EXPECT_EQ(C.Records, Laid->Records.LoadedImage);
    EXPECT_EQ(C.Base + 0x1000, Laid->Entry); // the driver's entry RVA is 0x1000
    EXPECT_FALSE(Laid->Code.empty());
    const auto P = T.Protocol(*Laid);
    EXPECT_EQ(C.Base, P.ImageBase);
    EXPECT_EQ(0x4000u, P.ImageSize);
    EXPECT_EQ(C.Parent, P.ParentHandle);
    EXPECT_EQ(C.Device, P.DeviceHandle);
    EXPECT_EQ(C.Records + 0x60, P.FilePath);
    EXPECT_TRUE(T.HasRecords(C.Handle));
  }
  EXPECT_EQ(BASE + 0x300000, T.Images->NextBase());
}

// An image is found by its handle and by any address of the bytes laid out for it; the rest of
// its room, and handles no image has, find none.
TEST(ImageTable, FoundByHandleAndByAddress) {
  Table T;
  T.Load();
  T.Load();
  struct Case {
    uint64_t Address;
    int Index; // -1: none
  };
  for (const Case &C : {Case{BASE, 0}, Case{BASE + 0x3FFF, 0}, Case{BASE + 0x4000, -1},
                        Case{BASE + 0x100000, 1}, Case{BASE + 0x103FFF, 1}, Case{BASE - 1, -1}}) {
    const board::ImageEntry *Found = T.Images->ByAddress(C.Address);
    EXPECT_EQ(C.Index, Found == nullptr ? -1 : static_cast<int>(Found->Index))
        << std::hex << C.Address;
  }
  ASSERT_NE(nullptr, T.Images->ByHandle(0x3FFFFF001));
  EXPECT_EQ(BASE + 0x100000, T.Images->ByHandle(0x3FFFFF001)->Base);
  EXPECT_EQ(nullptr, T.Images->ByHandle(0x3FFFFF002));
}

// UnloadImage: the image's memory holds the unloaded fill (0xDE), its handle loses both records
// (and, with nothing else on it, goes), and its entry stays, marked, for the report; a second
// unload, or one of a handle that is no image, is refused. The other image is untouched.
TEST(ImageTable, UnloadPoisonsAndTakesTheRecordsOff) {
  Table T;
  T.Load();
  T.Load();
  EXPECT_TRUE(T.Images->Unload(0x3FFFFF000));
  uint32_t Word = 0;
  ASSERT_TRUE(T.Cpu.Read(BASE + 0x1000, &Word, 4));
  EXPECT_EQ(0xDEDEDEDEu, Word);
  EXPECT_FALSE(T.HasRecords(0x3FFFFF000));
  EXPECT_TRUE(T.HasRecords(0x3FFFFF001));
  ASSERT_NE(nullptr, T.Images->ByHandle(0x3FFFFF000));
  EXPECT_TRUE(T.Images->ByHandle(0x3FFFFF000)->Unloaded);
  EXPECT_FALSE(T.Images->Unload(0x3FFFFF000));
  EXPECT_FALSE(T.Images->Unload(0x3FFFFF005));
  ASSERT_TRUE(T.Cpu.Read(BASE + 0x101000, &Word, 4));
  EXPECT_NE(0xDEDEDEDEu, Word);
  // A room is never handed out twice: the next image goes above the last.
  EXPECT_EQ(BASE + 0x200000, T.Load()->Base);
}

// A room must lie below the handles (0x400000000) and clear of the board's regions, and the
// board has a records slot and a handle for 32 images: past either the load is refused with the
// reason, and nothing is laid out.
TEST(ImageTable, RefusedWithoutRoomOrSlot) {
  {
    Table T(0x3FFE00000); // one room left below the handle range at 0x3FFFFF000
    T.Load();
    std::string Problem;
    EXPECT_EQ(nullptr, T.Images->Load(DriverImage(), {}, Problem));
    EXPECT_EQ("the room at 0x3FFF00000-0x3FFFFFFFF overlaps the board's handle range", Problem);
  }
  {
    Table T(0x410000000); // above the handles
    std::string Problem;
    EXPECT_EQ(nullptr, T.Images->Load(DriverImage(), {}, Problem));
    EXPECT_EQ("no room for 0x100000 bytes at 0x410000000 below the handles at 0x400000000",
              Problem);
  }
  Table T;
  for (unsigned Index = 0; Index < 32; Index++) {
    ASSERT_NE(nullptr, T.Load());
  }
  std::string Problem;
  EXPECT_EQ(nullptr, T.Images->Load(DriverImage(), {}, Problem));
  EXPECT_EQ("the board holds 32 images at most", Problem);
  EXPECT_EQ(32u, T.Images->All().size());
}

// Section 9.1: FilePath is the file's path relative to DeviceHandle; section 9.2: the loaded
// image device path is the whole path the image came from. Given both, the records hold both,
// the file path after the device path; the driver's own name is used when none is given.
TEST(ImageTable, FilePathAndDevicePathApart) {
  Table T;
  const std::vector<uint8_t> File = board::FilePathOf("a.efi");
  std::vector<uint8_t> Whole = {0x01, 0x04, 0x14, 0x00}; // a vendor node header, 20 bytes
  Whole.resize(20, 0xAB);
  Whole.insert(Whole.end(), File.begin(), File.end());
  const board::ImageEntry *Laid = T.Load({0x3FFFFF000, 0x400000010, File, Whole});
  ASSERT_NE(nullptr, Laid);
  std::vector<uint8_t> Read(Whole.size());
  ASSERT_TRUE(T.Cpu.Read(Laid->Records.DevicePath, Read.data(), Read.size()));
  EXPECT_EQ(Whole, Read);
  EXPECT_EQ(Laid->Records.DevicePath + Whole.size(), T.Protocol(*Laid).FilePath);
  Read.resize(File.size());
  ASSERT_TRUE(T.Cpu.Read(T.Protocol(*Laid).FilePath, Read.data(), Read.size()));
  EXPECT_EQ(File, Read);
  // A device path longer than a slot's room is refused.
  std::string Problem;
  EXPECT_EQ(nullptr,
            T.Images->Load(DriverImage(), {0, 0, {}, std::vector<uint8_t>(0x800, 1)}, Problem));
}

} // namespace
