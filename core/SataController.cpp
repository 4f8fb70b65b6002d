#include "core/SataController.h"

#include "platform/Registers.h"

namespace {

// Vendor-specific registers of the AHCI register block (offsets 0xA0..0xFF of the HBA memory
// registers, AHCI 1.3.1 section 3).
constexpr UINTN SATA_VENDOR_REG_A8 = 0xA8;
constexpr UINTN SATA_VENDOR_REG_BC = 0xBC;
constexpr UINTN SATA_VENDOR_REG_C0 = 0xC0;
constexpr UINTN SATA_VENDOR_REG_C8 = 0xC8;

constexpr UINT32 SATA_VENDOR_REG_A8_VALUE = 0xA003FFFE; // replaces the register
constexpr UINT32 SATA_VENDOR_REG_C8_BITS = 0x08000029;  // added to what is set
constexpr UINT32 SATA_VENDOR_REG_C0_BITS = 0x10000000;  // added to what is set
constexpr UINT32 SATA_VENDOR_REG_BC_VALUE = 0x3FFFFFFF; // replaces the register

} // namespace

VOID ConfigureSataController(EFI_PHYSICAL_ADDRESS Base) {
  WriteReg32(Base + SATA_VENDOR_REG_A8, SATA_VENDOR_REG_A8_VALUE);
  SetRegBits32(Base + SATA_VENDOR_REG_C8, SATA_VENDOR_REG_C8_BITS);
  SetRegBits32(Base + SATA_VENDOR_REG_C0, SATA_VENDOR_REG_C0_BITS);
  WriteReg32(Base + SATA_VENDOR_REG_BC, SATA_VENDOR_REG_BC_VALUE);
}
