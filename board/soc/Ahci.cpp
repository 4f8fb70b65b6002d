#include "board/soc/Ahci.h"

#include "board/base/Hex.h"

#include <algorithm>
#include <iterator>

#include <cstdio>
#include <cstring>

namespace board {

using namespace ahci;

namespace {

uint32_t VendorValue(const std::map<uint64_t, uint64_t> &Vendor, uint64_t Offset) {
  const auto Found = Vendor.find(Offset);
  return Found == Vendor.end() ? 0 : static_cast<uint32_t>(Found->second);
}

// The register of a port an offset names, and the port: nothing outside the implemented ports.
bool PortRegister(uint64_t Offset, unsigned &Number, uint64_t &Register) {
  if (Offset < PORT_BASE || Offset >= PORT_BASE + PORTS * PORT_STRIDE) {
    return false;
  }
  Number = static_cast<unsigned>((Offset - PORT_BASE) / PORT_STRIDE);
  Register = (Offset - PORT_BASE) % PORT_STRIDE;
  return Register < PORT_END;
}

constexpr uint64_t GENERIC_REGISTERS[] = {CAP,       GHC,    IS,     PI,   VS,  CCC_CTL,
                                          CCC_PORTS, EM_LOC, EM_CTL, CAP2, BOHC};
constexpr uint64_t PORT_REGISTERS[] = {PxCLB,  PxCLBU, PxFB,   PxFBU,  PxIS,    PxIE,
                                       PxCMD,  PxTFD,  PxSIG,  PxSSTS, PxSCTL,  PxSERR,
                                       PxSACT, PxCI,   PxSNTF, PxFBS,  PxDEVSLP};

} // namespace

Ahci::Ahci(const std::map<uint64_t, uint32_t> &PowerOnValues, uint64_t Base) : Base(Base) {
  // The HBA's registers have AHCI 1.3.1's reset values; only the vendor and reserved
  // offsets take power-on contents.
  for (const auto &[Offset, Value] : PowerOnValues) {
    if (!HbaRegister(Offset)) {
      PowerOn[Offset] = Value;
    }
  }
  PowerUp();
}

Ahci::~Ahci() = default;

bool Ahci::HbaRegister(uint64_t Offset) {
  unsigned Number = 0;
  uint64_t Register = 0;
  return Offset < GENERIC_END || PortRegister(Offset, Number, Register);
}

void Ahci::Attach(std::unique_ptr<SataDisk> Disk) {
  Attached = std::move(Disk);
  Live.reset();
}

void Ahci::Reset() {
  PowerUp();
  Live.reset();
  Notices.clear();
  NoticesRaised = 0;
  Broken.clear();
  if (Attached) {
    Attached->Forget();
  }
}

std::string Ahci::Where(unsigned Number) const {
  return "SATA " + Hex(Base, 8) + " port " + std::to_string(Number);
}

// The first vendor register that does not hold what the register program writes, named with
// what it holds; empty when all do.
std::string Ahci::VendorShortfall(const std::map<uint64_t, uint64_t> &Vendor) const {
  for (const VendorRequirement &Need : VENDOR_PROGRAM) {
    const uint32_t Held = VendorValue(Vendor, Need.Offset);
    if ((Held & Need.Mask) != Need.Value) {
      char Offset[8];
      std::snprintf(Offset, sizeof Offset, "0x%02llX",
                    static_cast<unsigned long long>(Need.Offset));
      return std::string("vendor register ") + Offset + " holds " + Hex(Held, 8) +
             (Need.Mask == 0xFFFFFFFF ? ", not " + Hex(Need.Value, 8)
                                      : ", without the bits " + Hex(Need.Value, 8)) +
             ": the controller's PHY is not configured";
    }
  }
  return {};
}

// The device's first D2H register FIS after a reset carries its signature (ATA8-ACS 9.12) and
// the diagnostic code 01h in the error register: PxSIG and PxTFD take it (AHCI 1.3.1 3.3.8,
// 3.3.9); the exchange and PhyRdy change show in PxSERR.DIAG (3.3.12).
void Ahci::LinkUp(Port &P) const {
  P.Ssts = PxSSTS_LINK_UP;
  P.Serr |= PxSERR_DIAG_X | PxSERR_DIAG_N;
  P.Sig = SIGNATURE_ATA;
  P.Tfd = 0x01U << PxTFD_ERR_SHIFT | ata::STATUS_GOOD;
  P.Down.clear();
}

// AHCI 1.3.1 10.4.2: a COMRESET re-initializes the link; the device answers only when it is
// there and the PHY is configured.
void Ahci::ComReset(Port &P, const std::map<uint64_t, uint64_t> &Vendor) const {
  P.Ssts = PxSSTS_DET_NONE;
  P.Tfd = PxTFD_RESET;
  P.Sig = PxSIG_RESET;
  if (!Attached) {
    P.Down = "no disk attached";
    return;
  }
  P.Down = VendorShortfall(Vendor);
  if (P.Down.empty()) {
    LinkUp(P);
  }
}

// AHCI 1.3.1 10.4.3: GHC.HR resets GHC, IS and every port register but PxCLB, PxCLBU, PxFB and
// PxFBU; without staggered spin-up each port then runs a COMRESET.
void Ahci::HbaReset(Hba &H, const std::map<uint64_t, uint64_t> &Vendor) const {
  H.Ghc = GHC_AE;
  H.Is = 0;
  for (Port &P : H.Ports) {
    Port Kept;
    Kept.Clb = P.Clb;
    Kept.Clbu = P.Clbu;
    Kept.Fb = P.Fb;
    Kept.Fbu = P.Fbu;
    P = Kept;
    ComReset(P, Vendor);
  }
}

// The HBA as power-on leaves it: a reset with the vendor registers' power-on contents.
Ahci::Hba Ahci::Fresh(const std::map<uint64_t, uint64_t> &Vendor) const {
  Hba H;
  HbaReset(H, Vendor);
  return H;
}

Ahci::Hba &Ahci::State() {
  if (!Live) {
    const std::map<uint64_t, uint64_t> AtPowerOn(PowerOn.begin(), PowerOn.end());
    Live = std::make_unique<Hba>(Fresh(AtPowerOn));
  }
  return *Live;
}

uint32_t Ahci::ReadHba(const Hba &H, uint64_t Offset) const {
  unsigned Number = 0;
  uint64_t Register = 0;
  if (PortRegister(Offset, Number, Register)) {
    const Port &P = H.Ports[Number];
    switch (Register) {
    case PxCLB:
      return P.Clb;
    case PxCLBU:
      return P.Clbu;
    case PxFB:
      return P.Fb;
    case PxFBU:
      return P.Fbu;
    case PxIS:
      // PCS and PRCS show PxSERR.DIAG.X and DIAG.N (3.3.5).
      return P.Is | ((P.Serr & PxSERR_DIAG_X) != 0 ? PxIS_PCS : 0) |
             ((P.Serr & PxSERR_DIAG_N) != 0 ? PxIS_PRCS : 0);
    case PxIE:
      return P.Ie;
    case PxCMD:
      // CR follows ST and FR follows FRE at once: the model has no transition time.
      return P.Cmd | ((P.Cmd & PxCMD_ST) != 0 ? PxCMD_CR : 0) |
             ((P.Cmd & PxCMD_FRE) != 0 ? PxCMD_FR : 0);
    case PxTFD:
      return P.Tfd;
    case PxSIG:
      return P.Sig;
    case PxSSTS:
      return P.Ssts;
    case PxSCTL:
      return P.Sctl;
    case PxSERR:
      return P.Serr;
    case PxSACT:
      return P.Sact;
    case PxCI:
      return P.Ci;
    default:
      return 0; // SNTF, FBS, DEVSLP: their features are not supported; reserved offsets
    }
  }
  switch (Offset) {
  case CAP:
    return CAP_VALUE;
  case GHC:
    return H.Ghc;
  case IS:
    return H.Is;
  case PI:
    return PORTS_IMPLEMENTED;
  case VS:
    return VS_VALUE;
  case CAP2:
    return CAP2_VALUE;
  default:
    return 0; // CCC, EM and BOHC: not supported (CAP.CCCS, CAP.EMS, CAP2.BOH clear)
  }
}

uint64_t Ahci::Read(uint64_t Offset, unsigned) {
  if (!HbaRegister(Offset)) {
    const auto Found = Registers.find(Offset);
    return Found == Registers.end() ? 0 : Found->second;
  }
  return ReadHba(State(), Offset);
}

uint64_t Ahci::Peek(uint64_t Offset) const {
  if (!HbaRegister(Offset)) {
    const auto Found = Registers.find(Offset);
    return Found == Registers.end() ? 0 : Found->second;
  }
  if (Live) {
    return ReadHba(*Live, Offset);
  }
  const std::map<uint64_t, uint64_t> AtPowerOn(PowerOn.begin(), PowerOn.end());
  return ReadHba(Fresh(AtPowerOn), Offset);
}

std::map<uint64_t, uint64_t> Ahci::Contents() const {
  std::map<uint64_t, uint64_t> All;
  AddContents(0, All);
  return All;
}

// The vendor and reserved registers that hold a value; the HBA's registers once the guest
// reached them (before that they hold their reset values, which no boot has seen).
void Ahci::AddContents(uint64_t At, std::map<uint64_t, uint64_t> &All) const {
  if (Live) {
    for (uint64_t Offset : GENERIC_REGISTERS) {
      All.insert_or_assign(At + Offset, ReadHba(*Live, Offset));
    }
    for (unsigned Number = 0; Number < PORTS; Number++) {
      for (uint64_t Register : PORT_REGISTERS) {
        const uint64_t Offset = PORT_BASE + PORT_STRIDE * Number + Register;
        All.insert_or_assign(At + Offset, ReadHba(*Live, Offset));
      }
    }
  }
  for (const auto &[Offset, Value] : Registers) {
    All.insert_or_assign(All.end(), At + Offset, Value);
  }
}

// A driver that resets or issues in a loop would raise a notice each time: the first few are
// kept, then one saying the rest are not.
void Ahci::Notify(std::string Text) {
  NoticesRaised++;
  if (NoticesRaised <= MAX_NOTICES) {
    Notices.push_back(std::move(Text));
  } else if (NoticesRaised == MAX_NOTICES + 1) {
    Notices.push_back("SATA " + Hex(Base, 8) + ": further notices of this controller not kept");
  }
}

bool Ahci::TakeNotice(std::string &Text) {
  if (Notices.empty()) {
    return false;
  }
  Text = std::move(Notices.front());
  Notices.erase(Notices.begin());
  return true;
}

// --- Programming rules (AHCI 1.3.1 section 3.3 and 10.3) ---

std::optional<std::string> Ahci::Breach(uint64_t Offset, uint64_t Value) const {
  unsigned Number = 0;
  uint64_t Register = 0;
  if (!PortRegister(Offset, Number, Register)) {
    return std::nullopt;
  }
  const Port &P = Live ? Live->Ports[Number] : Port{};
  auto Rule = PortBreach(P, Number, Register, static_cast<uint32_t>(Value));
  if (Rule) {
    *Rule = Where(Number) + ": " + *Rule;
    Broken.push_back(*Rule);
  }
  return Rule;
}

std::optional<std::string> Ahci::PortBreach(const Port &P, unsigned Number, uint64_t Register,
                                            uint32_t Value) const {
  (void)Number;
  const bool Started = (P.Cmd & PxCMD_ST) != 0, Receiving = (P.Cmd & PxCMD_FRE) != 0;
  switch (Register) {
  case PxCLB:
  case PxCLBU: {
    const uint32_t Now = Register == PxCLB ? P.Clb : P.Clbu;
    const uint32_t New = Register == PxCLB ? (Value & PxCLB_MASK) : Value;
    if (Started && New != Now) {
      return std::string(Register == PxCLB ? "PxCLB" : "PxCLBU") +
             " changed while PxCMD.ST is set (AHCI 1.3.1 3.3.1: not modified while the "
             "command list runs)";
    }
    return std::nullopt;
  }
  case PxFB:
  case PxFBU: {
    const uint32_t Now = Register == PxFB ? P.Fb : P.Fbu;
    const uint32_t New = Register == PxFB ? (Value & PxFB_MASK) : Value;
    if (Receiving && New != Now) {
      return std::string(Register == PxFB ? "PxFB" : "PxFBU") +
             " changed while PxCMD.FRE is set (AHCI 1.3.1 3.3.3: not modified while FIS "
             "receive runs)";
    }
    return std::nullopt;
  }
  case PxCMD: {
    const bool SetsSt = (Value & PxCMD_ST) != 0 && !Started;
    const bool SetsFre = (Value & PxCMD_FRE) != 0 && !Receiving;
    if (SetsFre && P.Fb == 0 && P.Fbu == 0) {
      return std::string("PxCMD.FRE set while PxFB is unset (AHCI 1.3.1 3.3.7: the received "
                         "FIS area is programmed first)");
    }
    if (SetsSt && (Value & PxCMD_FRE) == 0) {
      return std::string("PxCMD.ST set while PxCMD.FRE is clear (AHCI 1.3.1 3.3.7: FIS "
                         "receive is enabled first)");
    }
    if (SetsSt && P.Clb == 0 && P.Clbu == 0) {
      return std::string("PxCMD.ST set while PxCLB is unset (AHCI 1.3.1 10.3.1: the command "
                         "list is programmed first)");
    }
    if (Receiving && Started && (Value & PxCMD_FRE) == 0 && (Value & PxCMD_ST) != 0) {
      return std::string("PxCMD.FRE cleared while PxCMD.ST is set (AHCI 1.3.1 3.3.7)");
    }
    return std::nullopt;
  }
  case PxSCTL:
    if (Started && (Value & PxSCTL_DET_MASK) != (P.Sctl & PxSCTL_DET_MASK)) {
      return std::string("PxSCTL.DET changed while PxCMD.ST is set (AHCI 1.3.1 3.3.11: "
                         "changed only while the port is stopped)");
    }
    return std::nullopt;
  case PxCI: {
    const uint32_t New = Value & ~P.Ci;
    if (New == 0) {
      return std::nullopt;
    }
    if (!Started) {
      return std::string("PxCI written while PxCMD.ST is clear (AHCI 1.3.1 3.3.14: commands "
                         "are issued to a started port)");
    }
    for (unsigned Slot = 0; Slot < COMMAND_SLOTS; Slot++) {
      if ((New >> Slot & 1) != 0) {
        if (auto Why = SlotBreach(P, Slot)) {
          return "command slot " + std::to_string(Slot) + ": " + *Why;
        }
      }
    }
    return std::nullopt;
  }
  default:
    return std::nullopt;
  }
}

// What a command slot's header, table and PRDT must be before the HBA fetches it (AHCI 1.3.1
// 4.2.2, 4.2.3): in memory the driver owns, a command FIS of 2 to 16 DWORDs, word-aligned data
// of even byte counts.
std::optional<std::string> Ahci::SlotBreach(const Port &P, unsigned Slot) const {
  if (Dma == nullptr) {
    return std::nullopt;
  }
  const uint64_t HeaderAt = Join(P.Clb, P.Clbu) + Slot * sizeof(CommandHeader);
  if (auto Why = Dma->Refusal(HeaderAt, sizeof(CommandHeader), true)) {
    return "its command header at " + Hex(HeaderAt, 8) + " lies where the driver owns no memory (" +
           *Why + ")";
  }
  if (auto Why = Dma->Refusal(Join(P.Fb, P.Fbu), RFIS_SIZE, true)) {
    return "the received FIS area at " + Hex(Join(P.Fb, P.Fbu), 8) +
           " lies where the driver owns no memory (" + *Why + ")";
  }
  CommandHeader Header{};
  Dma->Read(HeaderAt, &Header, sizeof Header);
  const unsigned Cfl = Header.Dw0 & CH_CFL_MASK;
  if (Cfl < 2 || Cfl > 16) {
    return "CFL " + std::to_string(Cfl) + " is no command FIS length (2 to 16 DWORDs, 4.2.2)";
  }
  const uint64_t Table = Join(Header.Ctba & CTBA_MASK, Header.Ctbau);
  const unsigned Entries = Header.Dw0 >> CH_PRDTL_SHIFT;
  const uint64_t TableSize = CT_PRDT + uint64_t{Entries} * sizeof(PrdtEntry);
  if (auto Why = Dma->Refusal(Table, TableSize, false)) {
    return "its command table at " + Hex(Table, 8) + " (" + std::to_string(TableSize) +
           " bytes) lies where the driver owns no memory (" + *Why + ")";
  }
  const bool ToDevice = (Header.Dw0 & CH_WRITE) != 0;
  for (unsigned Index = 0; Index < Entries; Index++) {
    PrdtEntry Entry{};
    Dma->Read(Table + CT_PRDT + Index * sizeof(PrdtEntry), &Entry, sizeof Entry);
    const uint32_t Dbc = Entry.Dw3 & PRD_DBC_MASK;
    if ((Dbc & 1) == 0) {
      return "PRDT entry " + std::to_string(Index) + " has DBC " + Hex(Dbc, 8) +
             ", an odd byte count (4.2.3.3: bit 0 of DBC is always 1)";
    }
    const uint64_t Data = Join(Entry.Dba, Entry.Dbau);
    if ((Data & 1) != 0) {
      return "PRDT entry " + std::to_string(Index) + " has a data base address " + Hex(Data, 8) +
             " that is not word aligned (4.2.3.3)";
    }
    if (auto Why = Dma->Refusal(Data, uint64_t{Dbc} + 1, !ToDevice)) {
      return "PRDT entry " + std::to_string(Index) + " points DMA at " + Hex(Data, 8) + " (" +
             std::to_string(Dbc + 1) + " bytes), where the driver owns no memory (" + *Why + ")";
    }
  }
  return std::nullopt;
}

// --- Writes ---

void Ahci::Write(uint64_t Offset, unsigned, uint64_t Value) {
  if (!HbaRegister(Offset)) {
    Registers[Offset] = Value;
    return;
  }
  Hba &H = State();
  const auto V = static_cast<uint32_t>(Value);
  unsigned Number = 0;
  uint64_t Register = 0;
  if (PortRegister(Offset, Number, Register)) {
    WritePort(H, Number, Register, V);
    return;
  }
  switch (Offset) {
  case GHC:
    if ((V & GHC_HR) != 0) {
      // The reset is done at once: HR reads 0 again (3.1.2).
      HbaReset(H, Registers);
      for (unsigned Number = 0; Number < PORTS; Number++) {
        if (Attached && Number == 0 && !H.Ports[Number].Down.empty()) {
          Notify(Where(Number) + ": HBA reset found no link: " + H.Ports[Number].Down);
        }
      }
      return;
    }
    H.Ghc = GHC_AE | (V & GHC_IE);
    return;
  case IS:
    H.Is &= ~V;
    return;
  default:
    return; // CAP, PI, VS, CAP2 are read-only; CCC, EM and BOHC are not supported
  }
}

void Ahci::WritePort(Hba &H, unsigned Number, uint64_t Register, uint32_t V) {
  Port &P = H.Ports[Number];
  switch (Register) {
  case PxCLB:
    P.Clb = V & PxCLB_MASK;
    return;
  case PxCLBU:
    P.Clbu = V;
    return;
  case PxFB:
    P.Fb = V & PxFB_MASK;
    return;
  case PxFBU:
    P.Fbu = V;
    return;
  case PxIS:
    P.Is &= ~(V & PxIS_RWC);
    return;
  case PxIE:
    P.Ie = V & PxIE_MASK;
    Interrupts(H, Number);
    return;
  case PxCMD: {
    const bool WasStarted = (P.Cmd & PxCMD_ST) != 0;
    P.Cmd = (P.Cmd & ~PxCMD_WRITABLE) | (V & PxCMD_WRITABLE);
    if (WasStarted && (P.Cmd & PxCMD_ST) == 0) {
      // 3.3.7, ST cleared: PxCI and PxSACT clear, CCS goes back to 0, the list is idle.
      P.Ci = 0;
      P.Sact = 0;
      P.Cmd &= ~(PxCMD_CCS_MASK << PxCMD_CCS_SHIFT);
      P.Halted = false;
    }
    return;
  }
  case PxSCTL: {
    const uint32_t Before = P.Sctl & PxSCTL_DET_MASK;
    P.Sctl = V & PxSCTL_MASK;
    const uint32_t Det = P.Sctl & PxSCTL_DET_MASK;
    if (Det == PxSCTL_DET_COMRESET) {
      P.Ssts = PxSSTS_DET_NONE; // COMRESET is sent for as long as DET holds 1
      P.Tfd = PxTFD_RESET;
    } else if (Det == PxSCTL_DET_OFFLINE) {
      P.Ssts = PxSCTL_DET_OFFLINE;
    } else if (Det == 0 && Before == PxSCTL_DET_COMRESET) {
      ComReset(P, Registers);
      if (!P.Down.empty() && Attached && Number == 0) {
        Notify(Where(Number) + ": COMRESET found no link: " + P.Down);
      }
    }
    return;
  }
  case PxSERR:
    P.Serr &= ~(V & PxSERR_MASK);
    return;
  case PxSACT:
    if ((P.Cmd & PxCMD_ST) != 0) {
      P.Sact |= V;
    }
    return;
  case PxCI:
    if ((P.Cmd & PxCMD_ST) == 0) {
      return; // not issued: only a started port takes commands
    }
    P.Ci |= V;
    RunCommands(H, Number);
    return;
  default:
    return; // read-only or not supported
  }
}

// IS.IPS: a port's bit sets when one of its PxIS bits is set and enabled in PxIE (3.1.3).
void Ahci::Interrupts(Hba &H, unsigned Number) {
  if ((ReadHba(H, PORT_BASE + PORT_STRIDE * Number + PxIS) & H.Ports[Number].Ie) != 0) {
    H.Is |= 1U << Number;
  }
}

} // namespace board
