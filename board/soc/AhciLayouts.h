// The AHCI register block, its in-memory structures and the FISes the HBA moves, with the names
// of Serial ATA AHCI 1.3.1 (sections 3 and 4) and the Serial ATA FIS layouts it cites (section
// 4.2.2); and the values this board chose where the SoC's manual gives none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::ahci {

// --- The values the board chose (the SoC names the controllers, not their capabilities) ---
// One port per controller: each of the SoC's SATA controllers serves one connector.
constexpr unsigned PORTS = 1;
constexpr uint32_t PORTS_IMPLEMENTED = 0x1; // PI: port 0
// 32 command slots, 64-bit addressing (the board's memory lies above 4 GiB), AHCI only, 3 Gb/s;
// no NCQ, staggered spin-up, port multiplier, FIS-based switching, power management, enclosure
// management or command completion coalescing.
constexpr unsigned COMMAND_SLOTS = 32;
constexpr uint32_t INTERFACE_SPEED = 2; // CAP.ISS and PxSSTS.SPD: Gen 2, 3 Gb/s

// --- Generic host control (AHCI 1.3.1 section 3.1) ---
constexpr uint64_t CAP = 0x00;       // host capabilities, HwInit
constexpr uint64_t GHC = 0x04;       // global host control
constexpr uint64_t IS = 0x08;        // interrupt status, one bit per port, RWC
constexpr uint64_t PI = 0x0C;        // ports implemented, HwInit
constexpr uint64_t VS = 0x10;        // version
constexpr uint64_t CCC_CTL = 0x14;   // command completion coalescing control
constexpr uint64_t CCC_PORTS = 0x18; // command completion coalescing ports
constexpr uint64_t EM_LOC = 0x1C;    // enclosure management location
constexpr uint64_t EM_CTL = 0x20;    // enclosure management control
constexpr uint64_t CAP2 = 0x24;      // host capabilities extended
constexpr uint64_t BOHC = 0x28;      // BIOS/OS handoff control and status
constexpr uint64_t GENERIC_END = 0x2C;
// The vendor-specific registers lie at 0xA0 to 0xFF (section 3: "Vendor Specific registers").
constexpr uint64_t VENDOR_BEGIN = 0xA0;
constexpr uint64_t VENDOR_END = 0x100;

// CAP bits (section 3.1.1).
constexpr uint32_t CAP_S64A = 1U << 31; // supports 64-bit addressing
constexpr uint32_t CAP_SNCQ = 1U << 30; // supports native command queuing
constexpr uint32_t CAP_SSS = 1U << 27;  // supports staggered spin-up
constexpr uint32_t CAP_ISS_SHIFT = 20;  // interface speed support
constexpr uint32_t CAP_SAM = 1U << 18;  // supports AHCI mode only
constexpr uint32_t CAP_NCS_SHIFT = 8;   // number of command slots, 0's based
constexpr uint32_t CAP_NP_SHIFT = 0;    // number of ports, 0's based
constexpr uint32_t CAP_VALUE = CAP_S64A | INTERFACE_SPEED << CAP_ISS_SHIFT | CAP_SAM |
                               (COMMAND_SLOTS - 1) << CAP_NCS_SHIFT | (PORTS - 1) << CAP_NP_SHIFT;
static_assert(CAP_VALUE == 0x80241F00);
constexpr uint32_t CAP2_VALUE =
    0; // no BIOS/OS handoff, no device sleep, no auto partial-to-slumber
// VS (section 3.1.5): major 0x0001, minor 0x0301 for 1.3.1.
constexpr uint32_t VS_VALUE = 0x00010301;

// GHC bits (section 3.1.2).
constexpr uint32_t GHC_AE = 1U << 31; // AHCI enable: read-only 1 when CAP.SAM is set
constexpr uint32_t GHC_MRSM = 1U << 2;
constexpr uint32_t GHC_IE = 1U << 1; // interrupt enable
constexpr uint32_t GHC_HR = 1U << 0; // HBA reset: cleared by the HBA once the reset is done

// --- Port registers (section 3.3), at 0x100 + 0x80 * port ---
constexpr uint64_t PORT_BASE = 0x100;
constexpr uint64_t PORT_STRIDE = 0x80;
constexpr uint64_t PxCLB = 0x00;    // command list base address, 1 KiB aligned
constexpr uint64_t PxCLBU = 0x04;   // command list base address, upper 32 bits
constexpr uint64_t PxFB = 0x08;     // FIS base address, 256-byte aligned
constexpr uint64_t PxFBU = 0x0C;    // FIS base address, upper 32 bits
constexpr uint64_t PxIS = 0x10;     // interrupt status
constexpr uint64_t PxIE = 0x14;     // interrupt enable
constexpr uint64_t PxCMD = 0x18;    // command and status
constexpr uint64_t PxTFD = 0x20;    // task file data, read-only
constexpr uint64_t PxSIG = 0x24;    // signature, read-only
constexpr uint64_t PxSSTS = 0x28;   // SStatus, read-only
constexpr uint64_t PxSCTL = 0x2C;   // SControl
constexpr uint64_t PxSERR = 0x30;   // SError, RWC
constexpr uint64_t PxSACT = 0x34;   // SActive, written 1 to set
constexpr uint64_t PxCI = 0x38;     // command issue, written 1 to set
constexpr uint64_t PxSNTF = 0x3C;   // SNotification
constexpr uint64_t PxFBS = 0x40;    // FIS-based switching control
constexpr uint64_t PxDEVSLP = 0x44; // device sleep
constexpr uint64_t PORT_END = 0x48; // 0x48 to 0x6F reserved, 0x70 to 0x7F vendor specific

// PxIS and PxIE bits (sections 3.3.5 and 3.3.6).
constexpr uint32_t PxIS_CPDS = 1U << 31; // cold port detect
constexpr uint32_t PxIS_TFES = 1U << 30; // task file error
constexpr uint32_t PxIS_HBFS = 1U << 29; // host bus fatal error
constexpr uint32_t PxIS_HBDS = 1U << 28; // host bus data error
constexpr uint32_t PxIS_IFS = 1U << 27;  // interface fatal error
constexpr uint32_t PxIS_INFS = 1U << 26; // interface non-fatal error
constexpr uint32_t PxIS_OFS = 1U << 24;  // overflow
constexpr uint32_t PxIS_IPMS = 1U << 23; // incorrect port multiplier
constexpr uint32_t PxIS_PRCS = 1U << 22; // PhyRdy change: mirrors PxSERR.DIAG.N, read-only
constexpr uint32_t PxIS_DMPS = 1U << 7;  // device mechanical presence
constexpr uint32_t PxIS_PCS = 1U << 6;   // port connect change: mirrors PxSERR.DIAG.X, read-only
constexpr uint32_t PxIS_DPS = 1U << 5;   // descriptor processed
constexpr uint32_t PxIS_UFS = 1U << 4;   // unknown FIS, read-only
constexpr uint32_t PxIS_SDBS = 1U << 3;  // set device bits FIS
constexpr uint32_t PxIS_DSS = 1U << 2;   // DMA setup FIS
constexpr uint32_t PxIS_PSS = 1U << 1;   // PIO setup FIS
constexpr uint32_t PxIS_DHRS = 1U << 0;  // device to host register FIS
// The bits software clears by writing 1; the others are read-only or reserved.
constexpr uint32_t PxIS_RWC = PxIS_CPDS | PxIS_TFES | PxIS_HBFS | PxIS_HBDS | PxIS_IFS | PxIS_INFS |
                              PxIS_OFS | PxIS_IPMS | PxIS_DMPS | PxIS_DPS | PxIS_SDBS | PxIS_DSS |
                              PxIS_PSS | PxIS_DHRS;
static_assert(PxIS_RWC == 0xFD8000AF);
// PxIE has an enable at every PxIS bit but the reserved ones.
constexpr uint32_t PxIE_MASK = PxIS_RWC | PxIS_PRCS | PxIS_PCS | PxIS_UFS;
// The errors after which the HBA stops processing the port's command list (section 6.1.2).
constexpr uint32_t PxIS_FATAL = PxIS_TFES | PxIS_HBFS | PxIS_HBDS | PxIS_IFS | PxIS_OFS;

// PxCMD bits (section 3.3.7).
constexpr uint32_t PxCMD_ICC_SHIFT = 28;  // interface communication control
constexpr uint32_t PxCMD_CR = 1U << 15;   // command list running, read-only
constexpr uint32_t PxCMD_FR = 1U << 14;   // FIS receive running, read-only
constexpr uint32_t PxCMD_CCS_SHIFT = 8;   // current command slot, read-only
constexpr uint32_t PxCMD_CCS_MASK = 0x1F; // 5 bits
constexpr uint32_t PxCMD_FRE = 1U << 4;   // FIS receive enable
constexpr uint32_t PxCMD_CLO = 1U << 3;   // command list override: CAP.SCLO is clear, so ignored
constexpr uint32_t PxCMD_POD = 1U << 2;   // power on device: no cold presence detect, read-only 1
constexpr uint32_t PxCMD_SUD = 1U << 1;   // spin-up device: CAP.SSS is clear, read-only 1
constexpr uint32_t PxCMD_ST = 1U << 0;    // start
constexpr uint32_t PxCMD_WRITABLE = PxCMD_FRE | PxCMD_ST | 0xFU << PxCMD_ICC_SHIFT;
constexpr uint32_t PxCMD_RESET = PxCMD_POD | PxCMD_SUD;

// PxTFD (section 3.3.8): the device's error register in bits 15:8, its status in 7:0. Reset 0x7F.
constexpr uint32_t PxTFD_RESET = 0x7F;
constexpr uint32_t PxTFD_ERR_SHIFT = 8;
// PxSIG (section 3.3.9): all ones until the device's first D2H register FIS.
constexpr uint32_t PxSIG_RESET = 0xFFFFFFFF;
// The signature of an ATA device: sector count 1, LBA low 1, LBA mid and high 0 (ATA8-ACS
// 9.12, "Signature and persistence").
constexpr uint32_t SIGNATURE_ATA = 0x00000101;

// PxSSTS (section 3.3.10) and PxSCTL (section 3.3.11): DET in bits 3:0, SPD 7:4, IPM 11:8.
constexpr uint32_t PxSSTS_DET_MASK = 0xF;
constexpr uint32_t PxSSTS_DET_NONE = 0x0;    // no device detected, no PHY communication
constexpr uint32_t PxSSTS_DET_PRESENT = 0x3; // device present, PHY communication established
constexpr uint32_t PxSSTS_SPD_SHIFT = 4;
constexpr uint32_t PxSSTS_IPM_ACTIVE = 1U << 8; // interface in active state
constexpr uint32_t PxSSTS_LINK_UP =
    PxSSTS_DET_PRESENT | INTERFACE_SPEED << PxSSTS_SPD_SHIFT | PxSSTS_IPM_ACTIVE;
static_assert(PxSSTS_LINK_UP == 0x123);
constexpr uint32_t PxSCTL_DET_MASK = 0xF;
constexpr uint32_t PxSCTL_DET_COMRESET = 0x1; // perform interface initialization (COMRESET)
constexpr uint32_t PxSCTL_DET_OFFLINE = 0x4;  // disable the interface, PHY offline
constexpr uint32_t PxSCTL_MASK = 0xFFF;       // IPM, SPD, DET; PMP and SPM read 0 here

// PxSERR (section 3.3.12): DIAG in bits 31:16, ERR in 15:0; every bit is written 1 to clear.
constexpr uint32_t PxSERR_DIAG_X = 1U << 26; // exchanged: a COMINIT was received
constexpr uint32_t PxSERR_DIAG_N = 1U << 16; // PhyRdy change
constexpr uint32_t PxSERR_MASK = 0x07FF0F03;

// --- Structures in memory (section 4.2) ---
// Received FIS area: 256 bytes, 256-byte aligned (section 4.2.1).
constexpr uint64_t RFIS_SIZE = 256;
constexpr uint64_t RFIS_DSFIS = 0x00; // DMA setup FIS
constexpr uint64_t RFIS_PSFIS = 0x20; // PIO setup FIS
constexpr uint64_t RFIS_RFIS = 0x40;  // D2H register FIS
constexpr uint64_t RFIS_SDBFIS = 0x58;
constexpr uint64_t RFIS_UFIS = 0x60;
// PxCLB holds a 1 KiB-aligned address, PxFB a 256-byte-aligned one: the low bits read 0.
constexpr uint32_t PxCLB_MASK = 0xFFFFFC00;
constexpr uint32_t PxFB_MASK = 0xFFFFFF00;

// Command header (section 4.2.2): 32 bytes, 32 of them in the 1 KiB command list.
struct CommandHeader {
  uint32_t Dw0; // PRDTL 31:16, PMP 15:12, C 10, B 9, R 8, P 7, W 6, A 5, CFL 4:0
  uint32_t Prdbc;
  uint32_t Ctba; // 128-byte aligned
  uint32_t Ctbau;
  uint32_t Reserved[4];
};
static_assert(sizeof(CommandHeader) == 32 && offsetof(CommandHeader, Prdbc) == 4 &&
              offsetof(CommandHeader, Ctba) == 8 && offsetof(CommandHeader, Ctbau) == 12);
constexpr uint32_t CH_PRDTL_SHIFT = 16;
constexpr uint32_t CH_WRITE = 1U << 6; // W: data moves from the host to the device
constexpr uint32_t CH_ATAPI = 1U << 5; // A
constexpr uint32_t CH_CFL_MASK = 0x1F; // command FIS length in DWORDs, 2 to 16
constexpr uint32_t CTBA_MASK = 0xFFFFFF80;
constexpr uint64_t COMMAND_LIST_SIZE = COMMAND_SLOTS * sizeof(CommandHeader);
static_assert(COMMAND_LIST_SIZE == 1024);

// Command table (section 4.2.3): the command FIS, the ATAPI command, then the PRDT.
constexpr uint64_t CT_CFIS = 0x00;
constexpr uint64_t CT_ACMD = 0x40;
constexpr uint64_t CT_PRDT = 0x80;
constexpr unsigned MAX_PRDTL = 65535;

// Physical region descriptor (section 4.2.3.3): 16 bytes.
struct PrdtEntry {
  uint32_t Dba; // data base address, bit 0 reserved: word aligned
  uint32_t Dbau;
  uint32_t Reserved;
  uint32_t Dw3; // I 31, DBC 21:0: the byte count less one, bit 0 always 1 (an even count)
};
static_assert(sizeof(PrdtEntry) == 16 && offsetof(PrdtEntry, Dbau) == 4 &&
              offsetof(PrdtEntry, Dw3) == 12);
constexpr uint32_t PRD_DBC_MASK = 0x3FFFFF; // at most 4 MiB an entry
constexpr uint32_t PRD_INTERRUPT = 1U << 31;

// --- FISes (Serial ATA revision 2.6 section 10.3, as AHCI 1.3.1 section 4.2 places them) ---
constexpr uint8_t FIS_TYPE_REG_H2D = 0x27;
constexpr uint8_t FIS_TYPE_REG_D2H = 0x34;
constexpr uint8_t FIS_TYPE_PIO_SETUP = 0x5F;
constexpr uint8_t FIS_H2D_COMMAND = 0x80;        // byte 1, C: the FIS updates the command register
constexpr uint8_t FIS_INTERRUPT = 0x40;          // byte 1, I: the device asks for an interrupt
constexpr uint8_t FIS_PIO_DEVICE_TO_HOST = 0x20; // PIO setup byte 1, D: data moves to the host

// Register FIS host to device: 20 bytes.
struct RegH2dFis {
  uint8_t FisType, Flags, Command, Features;
  uint8_t Lba0, Lba1, Lba2, Device;
  uint8_t Lba3, Lba4, Lba5, FeaturesExp;
  uint8_t Count0, Count1, Icc, Control;
  uint8_t Reserved[4];
};
static_assert(sizeof(RegH2dFis) == 20 && offsetof(RegH2dFis, Command) == 2 &&
              offsetof(RegH2dFis, Lba0) == 4 && offsetof(RegH2dFis, Lba3) == 8 &&
              offsetof(RegH2dFis, Count0) == 12 && offsetof(RegH2dFis, Control) == 15);

// Register FIS device to host: 20 bytes.
struct RegD2hFis {
  uint8_t FisType, Flags, Status, Error;
  uint8_t Lba0, Lba1, Lba2, Device;
  uint8_t Lba3, Lba4, Lba5, Reserved0;
  uint8_t Count0, Count1, Reserved1[2];
  uint8_t Reserved2[4];
};
static_assert(sizeof(RegD2hFis) == 20 && offsetof(RegD2hFis, Status) == 2 &&
              offsetof(RegD2hFis, Count0) == 12);

// PIO setup FIS device to host: 20 bytes.
struct PioSetupFis {
  uint8_t FisType, Flags, Status, Error;
  uint8_t Lba0, Lba1, Lba2, Device;
  uint8_t Lba3, Lba4, Lba5, Reserved0;
  uint8_t Count0, Count1, Reserved1, EStatus;
  uint16_t TransferCount;
  uint8_t Reserved2[2];
};
static_assert(sizeof(PioSetupFis) == 20 && offsetof(PioSetupFis, EStatus) == 15 &&
              offsetof(PioSetupFis, TransferCount) == 16);

// A 64-bit address from its two register halves (PxCLB/PxCLBU, PxFB/PxFBU, CTBA/CTBAU, DBA/DBAU).
constexpr uint64_t Join(uint32_t Low, uint32_t High) { return uint64_t{High} << 32 | Low; }

} // namespace board::ahci
