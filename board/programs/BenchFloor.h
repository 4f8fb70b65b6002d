// The floor the bench compares the board against: the image booted on the bare emulator with
// the same kinds of hooks the board sets (blocks counted, device windows and pool watched,
// service traps), every answer fixed and every record preallocated.
// What the board costs above this is the board's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board/loader/PeImage.h"

namespace board {

struct FloorBoot {
  bool Returned = false;
  uint64_t Status = 0;
  uint64_t Instructions = 0; // every instruction, the traps' included
  uint64_t DeviceAccesses = 0;
  uint64_t PoolStores = 0;
  unsigned Allocations = 0;
  unsigned Installs = 0;
};

class BareEngine {
public:
  BareEngine();
  ~BareEngine();
  BareEngine(const BareEngine &) = delete;
  BareEngine &operator=(const BareEngine &) = delete;

  // Lays Image out at its preferred base (no relocations to apply) on a new engine.
  bool SetUp(const PeImage &Image, std::string &Error);
  // One boot of the entry from the registers and device values SetUp left.
  FloorBoot Boot();
  // Instructions a boot may run before it is stopped (a million unless set).
  void SetBudget(uint64_t Instructions);

  struct State;

private:
  std::unique_ptr<State> S;
};

} // namespace board
