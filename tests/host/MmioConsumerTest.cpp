// The MMIO AHCI consumer binds devices published by the project's own PublishAhciDevice, as a
// binding driver outside this system would, and refuses records and paths that break a rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DriverModelFirmware.h"
#include "publication/AhciDevice.h"
#include "tests/SocFacts.h"
#include "tests/board/drivers/MmioConsumer.h"

namespace {

using mmioconsumer::MMIO_CONSUMER_BINDING;

std::u16string Console;
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) {
  Console += Text;
  return EFI_SUCCESS;
}

class MmioConsumer : public ::testing::Test {
protected:
  void SetUp() override {
    Console.clear();
    ConOut.OutputString = OutputString;
    Firmware.SystemTable.ConOut = &ConOut;
    mBootServices = &Firmware.Table;
    ForgetPublishedAhciDevices();
    Image = Firmware.NewHandle();
    ASSERT_EQ(EFI_SUCCESS, mmioconsumer::Install(Image, &Firmware.SystemTable));
    Binding = mmioconsumer::Binding();
  }
  void TearDown() override { mBootServices = nullptr; }

  // Connects the consumer to Controller as a boot manager does: Supported, then Start.
  EFI_STATUS Connect(EFI_HANDLE Controller) {
    EFI_STATUS Status = Binding->Supported(Binding, Controller, nullptr);
    return EFI_ERROR(Status) ? Status : Binding->Start(Binding, Controller, nullptr);
  }

  DriverModelFirmware Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_HANDLE Image = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
};

// The four controllers as the driver publishes them: each bound, with its 64 KiB window read from
// the record's QWord descriptor (granularity 32: the windows end below 4 GiB), the record held
// BY_DRIVER, one ConOut line each; Stop releases each and leaves no pool of the consumer's.
TEST_F(MmioConsumer, BindsTheFourPublishedControllers) {
  const auto &Bases = socfacts::SATA_BASES;
  std::vector<EFI_HANDLE> Handles;
  for (UINT64 Base : Bases) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, PublishAhciDevice(&Handle, Base, 0x10000));
    Handles.push_back(Handle);
  }
  const size_t Published = Firmware.Live.size();
  for (size_t Index = 0; Index < 4; Index++) {
    ASSERT_EQ(EFI_SUCCESS, Connect(Handles[Index])) << Index;
    auto *Read = static_cast<MMIO_CONSUMER_BINDING *>(
        Firmware.Find(Handles[Index], mmioconsumer::MMIO_CONSUMER_BINDING_GUID));
    ASSERT_NE(nullptr, Read);
    EXPECT_EQ(0x444E49424F494D4Du, Read->Signature);
    EXPECT_EQ(Bases[Index], Read->BaseAddress);
    EXPECT_EQ(0x10000u, Read->Length);
    EXPECT_EQ(32u, Read->Granularity);
    EXPECT_EQ(0u, Read->DmaMode);
    EXPECT_EQ(1u, Read->MemoryDescriptors);
    EXPECT_EQ(EFI_ALREADY_STARTED, Binding->Supported(Binding, Handles[Index], nullptr));
  }
  EXPECT_EQ(4u, Firmware.OpensBy(Image).size()); // the record of each, BY_DRIVER; no path kept
  for (const auto &Open : Firmware.OpensBy(Image)) {
    EXPECT_EQ(EFI_OPEN_PROTOCOL_BY_DRIVER, Open.Attributes);
  }
  EXPECT_EQ(u"MMIO consumer: bound the AHCI controller at 0x3230000, 0x10000 bytes\r\n"
            u"MMIO consumer: bound the AHCI controller at 0x3220000, 0x10000 bytes\r\n"
            u"MMIO consumer: bound the AHCI controller at 0x3210000, 0x10000 bytes\r\n"
            u"MMIO consumer: bound the AHCI controller at 0x3200000, 0x10000 bytes\r\n",
            Console);
  for (EFI_HANDLE Handle : Handles) {
    EXPECT_EQ(EFI_SUCCESS, Binding->Stop(Binding, Handle, 0, nullptr));
    EXPECT_EQ(nullptr, Firmware.Find(Handle, mmioconsumer::MMIO_CONSUMER_BINDING_GUID));
  }
  EXPECT_TRUE(Firmware.OpensBy(Image).empty());
  EXPECT_EQ(Published, Firmware.Live.size());
  EXPECT_TRUE(Firmware.Errors.empty());
}

// A handle with other protocols, or a record of another device type, is not the consumer's; a
// record without a device path is not bound either. Nothing stays open.
TEST_F(MmioConsumer, SupportedOnlyForAhciRecordsWithAPath) {
  EFI_HANDLE Plain = Firmware.NewHandle();
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, Plain, nullptr));
  const EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  alignas(8) uint8_t Record[80] = {};
  const EFI_GUID *Type = &Other;
  std::memcpy(Record, &Type, 8);
  EFI_HANDLE NotAhci = nullptr;
  uint8_t End[4] = {0x7F, 0xFF, 4, 0};
  ASSERT_EQ(EFI_SUCCESS,
            Firmware.Install(&NotAhci, {{mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, Record},
                                        {mmioconsumer::EFI_DEVICE_PATH_PROTOCOL_GUID, End}}));
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, NotAhci, nullptr));
  EFI_HANDLE NoPath = nullptr;
  ASSERT_EQ(EFI_SUCCESS,
            Firmware.Install(&NoPath, {{mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, Record}}));
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, NoPath, nullptr));
  EXPECT_TRUE(Firmware.OpensBy(Image).empty());
}

// The record and path of the controller at 0x03230000, written out by hand from the published
// layout (offsets 32 to 79: the QWord descriptor and End Tag; the 33 path bytes).
struct Device {
  alignas(8) uint8_t Record[32 + 46 * 9 + 2]; // room for nine descriptors and an End Tag
  uint8_t Path[40];
};

Device GoodDevice() {
  Device D{};
  const EFI_GUID *Type = &mmioconsumer::AHCI_DEVICE_TYPE_GUID;
  std::memcpy(D.Record, &Type, 8);
  uint8_t *List = D.Record + 32;
  std::memcpy(D.Record + 24, &List, 8);
  const uint8_t Descriptor[48] = {0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x03, 0x00, 0x00,
                                  0x00, 0x00, 0xFF, 0xFF, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00};
  std::memcpy(List, Descriptor, sizeof Descriptor);
  const uint8_t Path[33] = {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
                            0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
                            0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  std::memcpy(D.Path, Path, sizeof Path);
  return D;
}

// Each broken rule makes Start refuse the device with EFI_DEVICE_ERROR, say which rule on ConOut,
// and leave nothing open or allocated.
TEST_F(MmioConsumer, StartRefusesRecordsAndPathsThatBreakARule) {
  struct Case {
    const char16_t *Rule;
    bool InPath; // Offset is into the path, else into the record
    size_t Offset;
    std::vector<uint8_t> Bytes;
  };
  const Case Cases[] = {
      {u"a device type that is not AHCI", false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"no resource list", false, 24, {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"a QWord descriptor whose length field is not 43", false, 33, {0x2A}},
      {u"a QWord descriptor that is not a memory range", false, 35, {0x01}},
      {u"a range maximum that is not minimum + length - 1", false, 54, {0xFE}},
      {u"a granularity that is neither 32 nor 64", false, 38, {0x10}},
      {u"a 32-bit granularity for a range above 4 GiB",
       false,
       50,
       {0x01, 0, 0, 0, 0xFF, 0xFF, 0x23, 0x03, 0x01, 0, 0, 0}}, // 0x1_0323_0000 to 0x1_0323_FFFF
      {u"a translation offset on a memory range", false, 62, {0x01}},
      {u"a resource descriptor other than a QWord address space descriptor", false, 32, {0x87}},
      {u"no memory descriptor", false, 32, {0x79}},
      {u"no End Tag after 8 descriptors", false, 78, {}},
      {u"a device path node shorter than its header", true, 2, {0x03}},
      {u"an MMIO vendor node whose length is not 29", true, 2, {0x1C}},
      {u"a device path base that is not the descriptor's range minimum", true, 22, {0x22}},
      {u"a device path resource type that is not the descriptor's", true, 28, {0x01}},
      {u"an end node that is not End Entire Device Path of length 4", true, 30, {0x01}},
      {u"no MMIO vendor node in the device path", true, 4, {0x00}},
  };
  for (const Case &Test : Cases) {
    Device D = GoodDevice();
    uint8_t *Target = (Test.InPath ? D.Path : D.Record) + Test.Offset;
    if (!Test.Bytes.empty()) {
      std::memcpy(Target, Test.Bytes.data(), Test.Bytes.size());
    } else {
      // The End Tag's place taken by copies of the descriptor, nine in all.
      for (int Copy = 1; Copy < 9; Copy++) {
        std::memcpy(D.Record + 32 + 46 * Copy, D.Record + 32, 46);
      }
    }
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS,
              Firmware.Install(&Handle, {{mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, D.Record},
                                         {mmioconsumer::EFI_DEVICE_PATH_PROTOCOL_GUID, D.Path}}));
    Console.clear();
    const size_t Live = Firmware.Live.size();
    const EFI_STATUS Expected =
        Test.Offset == 0 && !Test.InPath ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR;
    EXPECT_EQ(Expected, Connect(Handle)) << std::string(Test.Rule, Test.Rule + 30);
    if (Expected == EFI_UNSUPPORTED) {
      EXPECT_EQ(EFI_DEVICE_ERROR, Binding->Start(Binding, Handle, nullptr)); // Start reads it all
    }
    EXPECT_EQ(u"MMIO consumer: refused a device with " + std::u16string(Test.Rule) + u"\r\n",
              Console);
    EXPECT_TRUE(Firmware.OpensBy(Image).empty());
    EXPECT_EQ(Live, Firmware.Live.size());
    EXPECT_EQ(nullptr, Firmware.Find(Handle, mmioconsumer::MMIO_CONSUMER_BINDING_GUID));
  }
  // The record as written by hand is bound: the cases above differ from it in one rule only.
  Device D = GoodDevice();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(EFI_SUCCESS,
            Firmware.Install(&Handle, {{mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, D.Record},
                                       {mmioconsumer::EFI_DEVICE_PATH_PROTOCOL_GUID, D.Path}}));
  EXPECT_EQ(EFI_SUCCESS, Connect(Handle));
  EXPECT_EQ(EFI_SUCCESS, Binding->Stop(Binding, Handle, 0, nullptr));
}

} // namespace
