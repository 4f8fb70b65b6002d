// The HBA's command engine (AHCI 1.3.1 5): a port's issued slots run one by one, each fetched,
// moved through its PRDT and ended with the FIS the device sends back; and the SATA section's
// counts of what each controller served.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/base/Hex.h"
#include "board/soc/Ahci.h"

namespace board {

using namespace ahci;

void Ahci::RunCommands(Hba &H, unsigned Number) {
  Port &P = H.Ports[Number];
  if (P.Halted) {
    return; // 6.1.2: after a fatal error nothing runs until software restarts the port
  }
  if ((P.Ssts & PxSSTS_DET_MASK) != PxSSTS_DET_PRESENT) {
    Notify(Where(Number) + ": command issued (PxCI " + Hex(P.Ci, 8) +
           ") with no link (PxSSTS.DET is " + std::to_string(P.Ssts & PxSSTS_DET_MASK) +
           "): no device answers, it never completes");
    return;
  }
  for (unsigned Slot = 0; Slot < COMMAND_SLOTS; Slot++) {
    if ((P.Ci >> Slot & 1) == 0) {
      continue;
    }
    P.Cmd = (P.Cmd & ~(PxCMD_CCS_MASK << PxCMD_CCS_SHIFT)) | Slot << PxCMD_CCS_SHIFT;
    const bool Done = RunSlot(P, Slot);
    Interrupts(H, Number);
    if (!Done) {
      P.Halted = true;
      return;
    }
    P.Ci &= ~(1U << Slot);
  }
}

// One command, as the HBA runs it (AHCI 1.3.1 5.3): fetch the header and the command FIS,
// move the data through the PRDT, take the device's ending status from the FIS it sends back.
bool Ahci::RunSlot(Port &P, unsigned Slot) {
  if (Dma == nullptr) {
    P.Is |= PxIS_HBFS;
    return false;
  }
  const uint64_t HeaderAt = Join(P.Clb, P.Clbu) + Slot * sizeof(CommandHeader);
  CommandHeader Header{};
  RegH2dFis Fis{};
  if (!Dma->Read(HeaderAt, &Header, sizeof Header)) {
    P.Is |= PxIS_HBFS; // 6.1.2: a host bus error fetching the command
    return false;
  }
  const uint64_t Table = Join(Header.Ctba & CTBA_MASK, Header.Ctbau);
  if (!Dma->Read(Table + CT_CFIS, &Fis, sizeof Fis)) {
    P.Is |= PxIS_HBFS;
    return false;
  }
  if (Fis.FisType != FIS_TYPE_REG_H2D || (Fis.Flags & FIS_H2D_COMMAND) == 0 ||
      (Header.Dw0 & CH_ATAPI) != 0) {
    // A device control update (C clear) or an ATAPI packet: the disk takes no command from it.
    Header.Prdbc = 0;
    Dma->Write(HeaderAt + offsetof(CommandHeader, Prdbc), &Header.Prdbc, 4);
    return true;
  }
  AtaCommand Command;
  Command.Command = Fis.Command;
  Command.Features = Fis.Features;
  Command.Lba = uint64_t{Fis.Lba0} | uint64_t{Fis.Lba1} << 8 | uint64_t{Fis.Lba2} << 16 |
                uint64_t{Fis.Lba3} << 24 | uint64_t{Fis.Lba4} << 32 | uint64_t{Fis.Lba5} << 40;
  Command.Count = uint32_t{Fis.Count0} | uint32_t{Fis.Count1} << 8;
  SataDisk &Disk = *Attached;
  const AtaProtocol Protocol = Disk.ProtocolOf(Command);
  const uint64_t Bytes = Disk.TransferBytes(Command);
  const bool ToDevice = Protocol == AtaProtocol::DmaOut;

  // The PRDT's regions, in order, as far as the transfer reaches.
  const unsigned Entries = Header.Dw0 >> CH_PRDTL_SHIFT;
  std::vector<std::pair<uint64_t, uint64_t>> Regions;
  uint64_t Room = 0;
  for (unsigned Index = 0; Index < Entries && Room < Bytes; Index++) {
    PrdtEntry Entry{};
    if (!Dma->Read(Table + CT_PRDT + Index * sizeof(PrdtEntry), &Entry, sizeof Entry)) {
      P.Is |= PxIS_HBFS;
      return false;
    }
    const uint64_t Size = (Entry.Dw3 & PRD_DBC_MASK) + 1;
    Regions.emplace_back(Join(Entry.Dba & ~1U, Entry.Dbau), Size);
    Room += Size;
  }
  if (Room < Bytes) {
    // 3.3.5, OFS: the device has more data than the PRDT describes.
    P.Is |= PxIS_OFS;
    return false;
  }
  std::vector<uint8_t> Data;
  if (ToDevice) {
    Data.resize(Bytes);
    uint64_t Done = 0;
    for (const auto &[At, Size] : Regions) {
      const uint64_t Piece = std::min(Size, Bytes - Done);
      if (!Dma->Read(At, Data.data() + Done, Piece)) {
        P.Is |= PxIS_HBDS; // 3.3.5, HBDS: a host bus data error
        return false;
      }
      Done += Piece;
    }
  }
  const AtaOutcome Outcome = Disk.Execute(Command, Data);
  uint64_t Moved = ToDevice && (Outcome.Status & ata::STATUS_ERR) == 0 ? Bytes : 0;
  if (!ToDevice && (Outcome.Status & ata::STATUS_ERR) == 0 && !Data.empty()) {
    for (const auto &[At, Size] : Regions) {
      const uint64_t Piece = std::min<uint64_t>(Size, Data.size() - Moved);
      if (!Dma->Write(At, Data.data() + Moved, Piece)) {
        P.Is |= PxIS_HBDS;
        return false;
      }
      Moved += Piece;
    }
  }
  // 4.2.2, PRDBC: the bytes transferred.
  Header.Prdbc = static_cast<uint32_t>(Moved);
  Dma->Write(HeaderAt + offsetof(CommandHeader, Prdbc), &Header.Prdbc, 4);

  // The ending status: a PIO setup FIS for a PIO data-in command that succeeded (its E_Status),
  // a D2H register FIS otherwise, each posted to the received FIS area (4.2.1).
  const uint64_t Received = Join(P.Fb, P.Fbu);
  const bool Failed = (Outcome.Status & ata::STATUS_ERR) != 0;
  if (Protocol == AtaProtocol::PioIn && !Failed) {
    PioSetupFis Setup{};
    Setup.FisType = FIS_TYPE_PIO_SETUP;
    Setup.Flags = FIS_PIO_DEVICE_TO_HOST | FIS_INTERRUPT;
    Setup.Status = ata::STATUS_GOOD | ata::STATUS_DRQ;
    Setup.EStatus = Outcome.Status;
    Setup.TransferCount = static_cast<uint16_t>(Moved);
    if ((P.Cmd & PxCMD_FRE) != 0) {
      Dma->Write(Received + RFIS_PSFIS, &Setup, sizeof Setup);
      P.Is |= PxIS_PSS;
    }
  } else {
    RegD2hFis Reply{};
    Reply.FisType = FIS_TYPE_REG_D2H;
    Reply.Flags = FIS_INTERRUPT;
    Reply.Status = Outcome.Status;
    Reply.Error = Outcome.Error;
    Reply.Lba0 = Fis.Lba0;
    Reply.Lba1 = Fis.Lba1;
    Reply.Lba2 = Fis.Lba2;
    Reply.Device = Fis.Device;
    Reply.Lba3 = Fis.Lba3;
    Reply.Lba4 = Fis.Lba4;
    Reply.Lba5 = Fis.Lba5;
    if ((P.Cmd & PxCMD_FRE) != 0) {
      Dma->Write(Received + RFIS_RFIS, &Reply, sizeof Reply);
      P.Is |= PxIS_DHRS;
    }
  }
  P.Tfd = uint32_t{Outcome.Error} << PxTFD_ERR_SHIFT | Outcome.Status;
  if (Failed) {
    P.Is |= PxIS_TFES; // 6.1.2: a task file error halts the command list
    return false;
  }
  return true;
}

std::vector<SataControllerStatus> SataSince(const std::vector<SataControllerStatus> &Before,
                                            const std::vector<SataControllerStatus> &Now) {
  std::vector<SataControllerStatus> During = Now;
  for (size_t Order = 0; Order < During.size(); Order++) {
    SataControllerStatus &C = During[Order];
    const SataControllerStatus *Then = Order < Before.size() ? &Before[Order] : nullptr;
    bool Active = C.Touched && (Then == nullptr || !Then->Touched);
    for (size_t Number = 0; Number < C.Ports.size(); Number++) {
      SataPortStatus &P = C.Ports[Number];
      const SataPortStatus *Was =
          Then != nullptr && Number < Then->Ports.size() ? &Then->Ports[Number] : nullptr;
      if (Was != nullptr) {
        for (auto Each = P.Served.begin(); Each != P.Served.end();) {
          const auto Old = Was->Served.find(Each->first);
          Each->second -= Old == Was->Served.end() ? 0 : Old->second;
          Each = Each->second == 0 ? P.Served.erase(Each) : std::next(Each);
        }
        P.Rules.erase(P.Rules.begin(), P.Rules.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             Was->Rules.size(), P.Rules.size())));
      }
      Active |= !P.Served.empty() || !P.Rules.empty();
    }
    C.Touched = Active;
  }
  return During;
}

SataControllerStatus Ahci::Status() const {
  SataControllerStatus S;
  S.Base = Base;
  S.Touched = Live != nullptr;
  for (unsigned Number = 0; Number < PORTS; Number++) {
    SataPortStatus &Out = S.Ports.emplace_back();
    Out.Port = Number;
    const uint32_t Ssts = static_cast<uint32_t>(Peek(PORT_BASE + PORT_STRIDE * Number + PxSSTS));
    Out.Link = (Ssts & PxSSTS_DET_MASK) == PxSSTS_DET_PRESENT;
    if (Number == 0 && Attached) {
      Out.HasDisk = true;
      Out.File = Attached->Name();
      Out.Bytes = Attached->Sectors() * ata::SECTOR_SIZE;
      Out.Model = SataDisk::MODEL;
      Out.Writable = Attached->Writable();
      Out.Served = Attached->Served();
      if (!Out.Link) {
        // The register the program left short, or, with all of them programmed, the COMRESET
        // that never came after it.
        Out.Down = VendorShortfall(Registers);
        if (Out.Down.empty()) {
          Out.Down = "no COMRESET (PxSCTL.DET or GHC.HR) since the vendor registers were "
                     "programmed";
        }
      }
    }
    if (!Out.HasDisk && !Out.Link) {
      Out.Down = "no disk attached";
    }
    const std::string Prefix = Where(Number) + ": ";
    for (const std::string &Rule : Broken) {
      if (Rule.compare(0, Prefix.size(), Prefix) == 0) {
        Out.Rules.push_back(Rule.substr(Prefix.size()));
      }
    }
  }
  return S;
}

} // namespace board
