// The AHCI host controller and the SATA disk behind its port, driven by offset and width as the
// SoC drives them, with guest memory a plain buffer: reset values, read-only and write-1-to-clear
// bits, the link after a COMRESET, commands run from a command list by DMA, and the programming
// rules named. Expected values come from Serial ATA AHCI 1.3.1 and ATA8-ACS.
#include <gmock/gmock.h>

#include <cstring>

#include "board/soc/Ahci.h"

namespace {

using ::testing::HasSubstr;

constexpr uint64_t BASE = 0x03230000;
constexpr uint64_t MEMORY = 0x80000000; // the guest memory the driver owns here
constexpr uint64_t MEMORY_SIZE = 0x20000;
constexpr uint32_t CLB = MEMORY;            // command list
constexpr uint32_t FB = MEMORY + 0x400;     // received FIS area
constexpr uint32_t TABLE = MEMORY + 0x1000; // command table of slot 0
constexpr uint32_t DATA = MEMORY + 0x4000;  // data buffer
constexpr uint64_t P0 = 0x100;              // port 0's registers

// Port 0's registers (AHCI 1.3.1 3.3).
constexpr uint64_t CLB_R = P0 + 0x00, CLBU_R = P0 + 0x04, FB_R = P0 + 0x08, IS_R = P0 + 0x10,
                   IE_R = P0 + 0x14, CMD_R = P0 + 0x18, TFD_R = P0 + 0x20, SIG_R = P0 + 0x24,
                   SSTS_R = P0 + 0x28, SCTL_R = P0 + 0x2C, SERR_R = P0 + 0x30, CI_R = P0 + 0x38;

class Memory : public board::AhciDma {
public:
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(MEMORY_SIZE);
  std::optional<std::string> Refusal(uint64_t Address, uint64_t Size, bool) const override {
    if (Address < MEMORY || Address - MEMORY > MEMORY_SIZE ||
        Size > MEMORY_SIZE - (Address - MEMORY)) {
      return std::string("outside the driver's memory");
    }
    return std::nullopt;
  }
  bool Read(uint64_t Address, void *Into, uint64_t Size) const override {
    if (Refusal(Address, Size, false)) {
      return false;
    }
    std::memcpy(Into, Bytes.data() + (Address - MEMORY), Size);
    return true;
  }
  bool Write(uint64_t Address, const void *From, uint64_t Size) override {
    if (Refusal(Address, Size, true)) {
      return false;
    }
    std::memcpy(Bytes.data() + (Address - MEMORY), From, Size);
    return true;
  }
  uint8_t *At(uint64_t Address) { return Bytes.data() + (Address - MEMORY); }
  void Put32(uint64_t Address, uint32_t Value) { std::memcpy(At(Address), &Value, 4); }
  uint32_t Get32(uint64_t Address) {
    uint32_t Value = 0;
    std::memcpy(&Value, At(Address), 4);
    return Value;
  }
};

class Medium : public board::SataMedium {
public:
  explicit Medium(std::vector<uint8_t> &Sectors) : Sectors(Sectors) {}
  uint64_t Bytes() const override { return Sectors.size(); }
  bool Read(uint64_t Offset, void *Into, uint64_t Size) override {
    std::memcpy(Into, Sectors.data() + Offset, Size);
    return true;
  }
  bool Write(uint64_t Offset, const void *From, uint64_t Size) override {
    std::memcpy(Sectors.data() + Offset, From, Size);
    return true;
  }
  bool Flush() override { return true; }

private:
  std::vector<uint8_t> &Sectors;
};

// The register program's values, as the driver leaves them.
const std::map<uint64_t, uint32_t> PROGRAMMED = {
    {0xA8, 0xA003FFFE}, {0xC8, 0x08000029}, {0xC0, 0x10000000}, {0xBC, 0x3FFFFFFF}};

// Nothing programmed: every vendor register at 0.
const std::map<uint64_t, uint32_t> UNPROGRAMMED;

struct Fixture {
  Memory Guest;
  std::vector<uint8_t> Disk = std::vector<uint8_t>(2048 * 512); // 2048 sectors
  board::Ahci Hba;
  explicit Fixture(std::map<uint64_t, uint32_t> PowerOn = PROGRAMMED, bool Attach = true,
                   bool Writable = false)
      : Hba(std::move(PowerOn), BASE) {
    for (size_t Byte = 0; Byte < Disk.size(); Byte++) {
      Disk[Byte] = static_cast<uint8_t>(Byte / 512 + Byte % 512); // sector n starts with n
    }
    Hba.UseDma(Guest);
    if (Attach) {
      Hba.Attach(std::make_unique<board::SataDisk>(std::make_unique<Medium>(Disk), Writable,
                                                   "disk.img", "EB0000"));
    }
  }
  uint32_t R(uint64_t Offset) { return static_cast<uint32_t>(Hba.Read(Offset, 4)); }
  // A write as the SoC makes it: refused, with the rule, when it breaks one.
  std::optional<std::string> W(uint64_t Offset, uint32_t Value) {
    if (auto Rule = Hba.Breach(Offset, Value)) {
      return Rule;
    }
    Hba.Write(Offset, 4, Value);
    return std::nullopt;
  }
  // AHCI 1.3.1 10.3.1: the command list and received FIS area, FIS receive, then start.
  void Start() {
    ASSERT_EQ(std::nullopt, W(CLB_R, CLB));
    ASSERT_EQ(std::nullopt, W(FB_R, FB));
    ASSERT_EQ(std::nullopt, W(CMD_R, 0x10));
    ASSERT_EQ(std::nullopt, W(CMD_R, 0x11));
  }
  void ComReset() {
    W(SCTL_R, 1);
    W(SCTL_R, 0);
  }
  // Slot 0: a command FIS of 5 DWORDs and one PRDT entry of Bytes at DATA.
  void Command(uint8_t Code, uint64_t Lba, uint16_t Count, uint32_t Bytes, bool Write = false,
               uint8_t Features = 0) {
    Guest.Put32(CLB, 5 | (Write ? 1U << 6 : 0) | (Bytes ? 1U << 16 : 0));
    Guest.Put32(CLB + 4, 0);
    Guest.Put32(CLB + 8, TABLE);
    Guest.Put32(CLB + 12, 0);
    uint8_t *Fis = Guest.At(TABLE);
    std::memset(Fis, 0, 0x90);
    Fis[0] = 0x27;
    Fis[1] = 0x80;
    Fis[2] = Code;
    Fis[3] = Features;
    for (unsigned Byte = 0; Byte < 3; Byte++) {
      Fis[4 + Byte] = static_cast<uint8_t>(Lba >> (8 * Byte));
      Fis[8 + Byte] = static_cast<uint8_t>(Lba >> (8 * (Byte + 3)));
    }
    Fis[7] = 0x40;
    Fis[12] = static_cast<uint8_t>(Count);
    Fis[13] = static_cast<uint8_t>(Count >> 8);
    Guest.Put32(TABLE + 0x80, DATA);
    Guest.Put32(TABLE + 0x8C, Bytes - 1);
  }
};

// Reset values (AHCI 1.3.1 3.1 and 3.3): CAP as the board chose it (64-bit, AHCI only, Gen 2,
// 32 slots, one port), GHC.AE set, VS 1.3.1, PxCMD with SUD and POD, PxTFD 0x7F, PxSIG all ones.
TEST(Ahci, ResetValues) {
  Fixture F(UNPROGRAMMED, false);
  const std::pair<uint64_t, uint32_t> Expected[] = {
      {0x00, 0x80241F00}, {0x04, 0x80000000},  {0x08, 0},   {0x0C, 0x1},
      {0x10, 0x00010301}, {0x24, 0},           {0x28, 0},   {CMD_R, 0x6},
      {TFD_R, 0x7F},      {SIG_R, 0xFFFFFFFF}, {SSTS_R, 0}, {CI_R, 0}};
  for (const auto &[Offset, Value] : Expected) {
    EXPECT_EQ(Value, F.R(Offset)) << std::hex << Offset;
  }
}

// Read-only registers ignore writes, address registers drop their alignment bits, PxIS and
// PxSERR clear only the bits written as 1.
TEST(Ahci, ReadOnlyAndWriteOneToClearBits) {
  Fixture F;
  struct Case {
    const char *Name;
    uint64_t Offset;
    uint32_t Written, Reads;
  };
  const Case Cases[] = {
      {"CAP is HwInit", 0x00, 0, 0x80241F00},
      {"GHC.AE stays set with CAP.SAM", 0x04, 0x2, 0x80000002},
      {"PI is HwInit", 0x0C, 0xF, 0x1},
      {"PxCLB is 1 KiB aligned", CLB_R, 0x12345FFF, 0x12345C00},
      {"PxFB is 256-byte aligned", FB_R, 0x123456FF, 0x12345600},
      {"PxTFD is read-only", TFD_R, 0, 0x150},
      {"PxSSTS is read-only", SSTS_R, 0, 0x123},
  };
  for (const Case &Each : Cases) {
    F.Hba.Write(Each.Offset, 4, Each.Written);
    EXPECT_EQ(Each.Reads, F.R(Each.Offset)) << Each.Name;
  }
  // The power-on COMRESET left DIAG.X and DIAG.N in PxSERR, shown as PxIS.PCS and PRCS.
  EXPECT_EQ(0x04010000u, F.R(SERR_R));
  EXPECT_EQ(0x00400040u, F.R(IS_R));
  F.W(SERR_R, 0x04000000);
  EXPECT_EQ(0x00010000u, F.R(SERR_R));
  EXPECT_EQ(0x00400000u, F.R(IS_R));
}

// The link: up after a COMRESET only with the vendor registers programmed, and the report names
// the register that is not; with a disk and the program in place the device sends its signature.
TEST(Ahci, LinkNeedsTheVendorProgram) {
  struct Case {
    const char *Name;
    uint64_t Skipped; // the register left at 0, or 0 for none
    const char *Named;
  };
  const Case Cases[] = {{"all programmed", 0, ""},
                        {"0xA8 skipped", 0xA8, "vendor register 0xA8 holds 0x00000000"},
                        {"0xC8 skipped", 0xC8, "vendor register 0xC8 holds 0x00000000"},
                        {"0xC0 skipped", 0xC0, "vendor register 0xC0 holds 0x00000000"},
                        {"0xBC skipped", 0xBC, "vendor register 0xBC holds 0x00000000"}};
  for (const Case &Each : Cases) {
    Fixture F(UNPROGRAMMED); // power-on: nothing programmed, no link
    EXPECT_EQ(0u, F.R(SSTS_R)) << Each.Name;
    for (const auto &[Offset, Value] : PROGRAMMED) {
      if (Offset != Each.Skipped) {
        F.W(Offset, Value);
      }
    }
    F.ComReset();
    std::string Notice;
    if (Each.Skipped == 0) {
      EXPECT_EQ(0x123u, F.R(SSTS_R)) << Each.Name; // DET 3, Gen 2, active
      EXPECT_EQ(0x101u, F.R(SIG_R)) << Each.Name;  // ATA signature
      EXPECT_EQ(0x150u, F.R(TFD_R)) << Each.Name;  // error 01h, status DRDY
      EXPECT_FALSE(F.Hba.TakeNotice(Notice)) << Each.Name;
      EXPECT_TRUE(F.Hba.Status().Ports[0].Link);
    } else {
      EXPECT_EQ(0u, F.R(SSTS_R)) << Each.Name;
      EXPECT_EQ(0xFFFFFFFFu, F.R(SIG_R)) << Each.Name;
      ASSERT_TRUE(F.Hba.TakeNotice(Notice)) << Each.Name;
      EXPECT_THAT(Notice, HasSubstr(Each.Named));
      EXPECT_THAT(F.Hba.Status().Ports[0].Down, HasSubstr(Each.Named));
    }
  }
}

// The programming rules of AHCI 1.3.1 3.3 and 10.3, each named; the write is refused.
TEST(Ahci, ProgrammingRulesAreNamed) {
  struct Case {
    const char *Name;
    void (*Before)(Fixture &);
    uint64_t Offset;
    uint32_t Value;
    const char *Rule;
  };
  const Case Cases[] = {
      {"ST with FRE clear", [](Fixture &F) { F.W(CLB_R, CLB); }, CMD_R, 0x1,
       "PxCMD.ST set while PxCMD.FRE is clear"},
      {"ST with PxCLB unset",
       [](Fixture &F) {
         F.W(FB_R, FB);
         F.W(CMD_R, 0x10);
       },
       CMD_R, 0x11, "PxCMD.ST set while PxCLB is unset"},
      {"FRE with PxFB unset", [](Fixture &) {}, CMD_R, 0x10, "PxCMD.FRE set while PxFB is unset"},
      {"PxCLB changed while running", [](Fixture &F) { F.Start(); }, CLB_R, 0x80008000,
       "PxCLB changed while PxCMD.ST is set"},
      {"PxFB changed while receiving", [](Fixture &F) { F.Start(); }, FB_R, 0x80008000,
       "PxFB changed while PxCMD.FRE is set"},
      {"PxCI while stopped", [](Fixture &) {}, CI_R, 0x1, "PxCI written while PxCMD.ST is clear"},
      {"COMRESET while running", [](Fixture &F) { F.Start(); }, SCTL_R, 0x1,
       "PxSCTL.DET changed while PxCMD.ST is set"},
      {"a command table outside the driver's memory",
       [](Fixture &F) {
         F.Start();
         F.Command(0xEC, 0, 0, 512);
         F.Guest.Put32(CLB + 8, 0x10000000);
       },
       CI_R, 0x1, "its command table at 0x10000000"},
      {"an odd PRDT byte count",
       [](Fixture &F) {
         F.Start();
         F.Command(0xEC, 0, 0, 512);
         F.Guest.Put32(TABLE + 0x8C, 0x200);
       },
       CI_R, 0x1, "an odd byte count"},
      {"DMA outside the driver's memory",
       [](Fixture &F) {
         F.Start();
         F.Command(0x25, 0, 1, 512);
         F.Guest.Put32(TABLE + 0x80, 0x90000000);
       },
       CI_R, 0x1, "points DMA at 0x90000000"},
  };
  for (const Case &Each : Cases) {
    Fixture F;
    Each.Before(F);
    const uint32_t Before = F.R(Each.Offset);
    const auto Rule = F.W(Each.Offset, Each.Value);
    ASSERT_TRUE(Rule.has_value()) << Each.Name;
    EXPECT_THAT(*Rule, HasSubstr("SATA 0x03230000 port 0: ")) << Each.Name;
    EXPECT_THAT(*Rule, HasSubstr(Each.Rule)) << Each.Name;
    EXPECT_EQ(Before, F.R(Each.Offset)) << Each.Name << ": the write is not made";
    ASSERT_EQ(1u, F.Hba.Status().Ports[0].Rules.size()) << Each.Name;
  }
}

// IDENTIFY DEVICE (ATA8-ACS 7.16) from slot 0: 512 bytes by DMA through the PRDT, a PIO setup
// FIS in the received FIS area, PRDBC 512, the slot's PxCI bit cleared.
TEST(Ahci, IdentifyDeviceRunsFromTheCommandList) {
  Fixture F;
  F.Start();
  F.W(IE_R, 0x2); // PSS
  F.Command(0xEC, 0, 0, 512);
  ASSERT_EQ(std::nullopt, F.W(CI_R, 1));
  EXPECT_EQ(0u, F.R(CI_R));
  EXPECT_EQ(512u, F.Guest.Get32(CLB + 4));
  EXPECT_EQ(0x5F, F.Guest.At(FB + 0x20)[0]);  // PIO setup FIS
  EXPECT_EQ(0x50, F.Guest.At(FB + 0x20)[15]); // its E_Status
  EXPECT_EQ(0x2u, F.R(IS_R) & 0x2);           // PxIS.PSS
  EXPECT_EQ(0x1u, F.R(0x08));                 // IS: port 0, PSS enabled in PxIE
  const uint8_t *Id = F.Guest.At(DATA);
  // Word 27 on: the model, two characters a word, the first in the high byte.
  const uint8_t Model[] = {'F', 'E', '-', 'I', 'O', 'B', 'R', 'A', ' ', 'D',
                           'A', 'S', 'A', 'T', 'D', ' ', 'S', 'I', ' ', 'K'};
  EXPECT_EQ(0, std::memcmp(Model, Id + 54, sizeof Model));
  EXPECT_EQ(0x00, Id[83 * 2]); // word 83: 48-bit addressing, FLUSH CACHE EXT
  EXPECT_EQ(0x64, Id[83 * 2 + 1]);
  EXPECT_EQ(0x03, Id[49 * 2 + 1]); // word 49: LBA and DMA
  // Words 100-103: 2048 sectors.
  const uint8_t Capacity[] = {0x00, 0x08, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(Capacity, Id + 200, 8));
  EXPECT_EQ(0xA5, Id[510]); // word 255: signature, then a checksum summing the block to 0
  uint8_t Sum = 0;
  for (unsigned Byte = 0; Byte < 512; Byte++) {
    Sum = static_cast<uint8_t>(Sum + Id[Byte]);
  }
  EXPECT_EQ(0, Sum);
  EXPECT_EQ(1u, F.Hba.Status().Ports[0].Served.at("IDENTIFY DEVICE"));
}

// READ DMA EXT of sectors 5 and 6: their bytes land in the buffer, a D2H register FIS with status
// 50h is posted at offset 40h of the received FIS area and PxIS.DHRS sets.
TEST(Ahci, ReadDmaExtMovesTheSectors) {
  Fixture F;
  F.Start();
  F.Command(0x25, 5, 2, 1024);
  ASSERT_EQ(std::nullopt, F.W(CI_R, 1));
  EXPECT_EQ(0u, F.R(CI_R));
  EXPECT_EQ(0, std::memcmp(F.Disk.data() + 5 * 512, F.Guest.At(DATA), 1024));
  EXPECT_EQ(5, F.Guest.At(DATA)[0]); // sector 5 starts with 5
  EXPECT_EQ(0x34, F.Guest.At(FB + 0x40)[0]);
  EXPECT_EQ(0x50, F.Guest.At(FB + 0x40)[2]);
  EXPECT_EQ(0x1u, F.R(IS_R) & 0x1);
  EXPECT_EQ(0x50u, F.R(TFD_R));
  EXPECT_EQ(0u, F.R(0x08)) << "IS stays clear: PxIE enables nothing";
}

// The ATA errors a drive gives (ATA8-ACS): a range past the last sector is IDNF, a command the
// disk does not know and a write to a disk attached without rw are ABRT; each sets PxIS.TFES,
// the slot stays issued, and clearing PxCMD.ST clears PxCI (AHCI 1.3.1 6.1.2, 3.3.7).
TEST(Ahci, DriveErrorsHaltTheCommandList) {
  struct Case {
    const char *Name;
    uint8_t Code;
    uint64_t Lba;
    uint16_t Count;
    bool Write;
    uint32_t Tfd;
  };
  const Case Cases[] = {
      {"READ DMA EXT past the end", 0x25, 2047, 2, false, 0x1051},
      {"READ DMA EXT starting past the end", 0x25, 2048, 1, false, 0x1051},
      {"STANDBY IMMEDIATE, unknown here", 0xE0, 0, 0, false, 0x0451},
      {"WRITE DMA EXT without rw", 0x35, 0, 1, true, 0x0451},
  };
  for (const Case &Each : Cases) {
    Fixture F;
    const std::vector<uint8_t> Before = F.Disk;
    F.Start();
    F.Command(Each.Code, Each.Lba, Each.Count, Each.Count ? Each.Count * 512U : 0, Each.Write);
    ASSERT_EQ(std::nullopt, F.W(CI_R, 1)) << Each.Name;
    EXPECT_EQ(Each.Tfd, F.R(TFD_R)) << Each.Name;
    EXPECT_EQ(0x40000000u, F.R(IS_R) & 0x40000000) << Each.Name;
    EXPECT_EQ(1u, F.R(CI_R)) << Each.Name;
    EXPECT_EQ(Before, F.Disk) << Each.Name;
    F.W(CMD_R, 0x10);
    EXPECT_EQ(0u, F.R(CI_R)) << Each.Name;
    EXPECT_EQ(0x4016u, F.R(CMD_R)) << Each.Name << ": FRE and FR, SUD and POD, CR clear";
  }
}

// WRITE DMA EXT on a disk attached rw reaches the medium; FLUSH CACHE EXT then succeeds.
TEST(Ahci, WriteDmaExtReachesAWritableDisk) {
  Fixture F(PROGRAMMED, true, true);
  F.Start();
  std::memset(F.Guest.At(DATA), 0xAB, 512);
  F.Command(0x35, 3, 1, 512, true);
  ASSERT_EQ(std::nullopt, F.W(CI_R, 1));
  EXPECT_EQ(0x50u, F.R(TFD_R));
  EXPECT_EQ(std::vector<uint8_t>(512, 0xAB),
            std::vector<uint8_t>(F.Disk.begin() + 3 * 512, F.Disk.begin() + 4 * 512));
  EXPECT_EQ(4, F.Disk[4 * 512]) << "sector 4 untouched";
  F.Command(0xEA, 0, 0, 0);
  ASSERT_EQ(std::nullopt, F.W(CI_R, 1));
  EXPECT_EQ(0x50u, F.R(TFD_R));
}

// GHC.HR (AHCI 1.3.1 10.4.3): HR reads 0 once done, the port's registers take their reset values
// but PxCLB and PxFB, and the COMRESET that follows brings the link up again.
TEST(Ahci, HbaResetKeepsTheListAddresses) {
  Fixture F;
  F.Start();
  F.W(IE_R, 0x1);
  F.W(0x04, 0x80000003);
  EXPECT_EQ(0x80000000u, F.R(0x04));
  EXPECT_EQ(CLB, F.R(CLB_R));
  EXPECT_EQ(FB, F.R(FB_R));
  EXPECT_EQ(0x6u, F.R(CMD_R));
  EXPECT_EQ(0u, F.R(IE_R));
  EXPECT_EQ(0x123u, F.R(SSTS_R));
}

// A command issued to a port whose link is down never completes, as on a real port: it stays in
// PxCI and the board says why.
TEST(Ahci, CommandWithoutALinkStaysIssued) {
  Fixture F(UNPROGRAMMED);
  F.Start();
  F.Command(0xEC, 0, 0, 512);
  ASSERT_EQ(std::nullopt, F.W(CI_R, 1));
  EXPECT_EQ(1u, F.R(CI_R));
  std::string Notice;
  ASSERT_TRUE(F.Hba.TakeNotice(Notice));
  EXPECT_THAT(Notice, HasSubstr("with no link (PxSSTS.DET is 0)"));
}

// A driver that keeps resetting a port with no PHY raises the notice 16 times, then once more to
// say the rest are not kept: a loop cannot fill the boot's notes.
TEST(Ahci, NoticesAreBounded) {
  Fixture F(UNPROGRAMMED);
  for (unsigned Reset = 0; Reset < 100; Reset++) {
    F.ComReset();
  }
  std::vector<std::string> Kept;
  std::string Notice;
  while (F.Hba.TakeNotice(Notice)) {
    Kept.push_back(Notice);
  }
  ASSERT_EQ(17u, Kept.size());
  EXPECT_THAT(Kept[15], HasSubstr("COMRESET found no link"));
  EXPECT_EQ("SATA 0x03230000: further notices of this controller not kept", Kept[16]);
}

// SET FEATURES (ATA8-ACS 7.48): write cache off shows in IDENTIFY word 85, Ultra DMA mode 2
// selected in word 88; an unknown subcommand is aborted.
TEST(Ahci, SetFeatures) {
  std::vector<uint8_t> Sectors(512);
  board::SataDisk Disk(std::make_unique<Medium>(Sectors), false, "d", "S");
  std::vector<uint8_t> None;
  EXPECT_EQ(0x50, Disk.Execute({0xEF, 0x82, 0, 0}, None).Status);
  EXPECT_EQ(0x50, Disk.Execute({0xEF, 0x03, 0, 0x42}, None).Status);
  const auto Abort = Disk.Execute({0xEF, 0x99, 0, 0}, None);
  EXPECT_EQ(0x51, Abort.Status);
  EXPECT_EQ(0x04, Abort.Error);
  const auto Id = Disk.Identify();
  EXPECT_EQ(0x40, Id[85 * 2]) << "look-ahead on, write cache off";
  EXPECT_EQ(0x7F, Id[88 * 2]);
  EXPECT_EQ(0x04, Id[88 * 2 + 1]) << "Ultra DMA mode 2 selected";
}

// Until the guest reaches an HBA register the contents the report reads hold only the vendor
// registers: a boot that programs them alone sees what it saw before the HBA was modelled.
TEST(Ahci, HbaStateAppearsOnlyOnceTouched) {
  Fixture F(UNPROGRAMMED);
  F.W(0xA8, 0xA003FFFE);
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{0xA8, 0xA003FFFE}}), F.Hba.Contents());
  EXPECT_FALSE(F.Hba.Status().Touched);
  F.R(SSTS_R);
  EXPECT_TRUE(F.Hba.Status().Touched);
  EXPECT_EQ(0x80241F00u, F.Hba.Contents().at(0x00));
}

} // namespace
