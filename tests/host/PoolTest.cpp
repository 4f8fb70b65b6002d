// Zeroing and zeroed pool allocation.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"
#include "publication/Pool.h"

namespace {

// Every start alignment from 0 to 7 bytes past an 8-byte boundary and every length up to 24:
// exactly Length bytes become 0 and the guard bytes on both sides keep their contents.
TEST(ZeroBuffer, ClearsExactlyTheBufferAtEveryAlignment) {
  alignas(8) uint8_t Arena[48];
  for (unsigned Offset = 0; Offset < 8; Offset++) {
    for (unsigned Length = 0; Length <= 24; Length++) {
      std::memset(Arena, 0xEE, sizeof Arena);
      uint8_t *Buffer = Arena + 8 + Offset;

      EXPECT_EQ(Buffer, ZeroBuffer(Buffer, Length));

      for (unsigned Index = 0; Index < sizeof Arena; Index++) {
        const bool Inside = Arena + Index >= Buffer && Arena + Index < Buffer + Length;
        ASSERT_EQ(Inside ? 0x00 : 0xEE, Arena[Index])
            << "offset " << Offset << " length " << Length << " byte " << Index;
      }
    }
  }
}

// Pool memory arrives holding old data; what AllocateZeroedPool returns is zero.
TEST(AllocateZeroedPool, ReturnsZeroedBootServicesData) {
  FakeBootServices Firmware;
  auto *Buffer = static_cast<uint8_t *>(AllocateZeroedPool(33));

  ASSERT_NE(nullptr, Buffer);
  for (unsigned Index = 0; Index < 33; Index++) {
    EXPECT_EQ(0, Buffer[Index]) << "byte " << Index;
  }
  const auto Allocs = Firmware.CallsOf(BootServiceCall::Allocate);
  ASSERT_EQ(1u, Allocs.size());
  EXPECT_EQ(EfiBootServicesData, Allocs[0].PoolType);
  EXPECT_EQ(33u, Allocs[0].Size);
}

// Each failed allocation gives null; the pointer a failed call left behind is not touched.
TEST(AllocateZeroedPool, FailuresGiveNull) {
  for (AllocFault Fault :
       {AllocFault::Fail, AllocFault::FailLeavingJunk, AllocFault::SucceedNull}) {
    FakeBootServices Firmware;
    Firmware.AllocFaults[1] = Fault;
    EXPECT_EQ(nullptr, AllocateZeroedPool(80));
    EXPECT_TRUE(Firmware.CallsOf(BootServiceCall::Free).empty());
  }
}

} // namespace
