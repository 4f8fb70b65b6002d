// The functions Unicorn calls for the machine's hooks: each takes the machine as user data and
// forwards to one of its members (the machine's own definitions add the hooks).
#pragma once

#include <unicorn/unicorn.h>

#include "board/machine/Machine.h"

namespace board {

// Unicorn calls these with the machine as user data; each forwards to a member.
struct MachineHooks {
  static void Block(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<Machine *>(User)->OnBlock(Address, Size);
  }
  static void Trap(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnTrap(Address);
  }
  static bool Memory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                     void *User) {
    static_cast<Machine *>(User)->OnMemory(Type, Address, Size, Value);
    return true;
  }
  static bool Tracked(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
    static_cast<Machine *>(User)->OnTrackedWrite(Address, Size);
    return true;
  }
  static void DebugInstruction(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnDebugInstruction(Address);
  }
  static bool DebugMemory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                          void *User) {
    auto *Cpu = static_cast<Machine *>(User);
    // Watched ranges ask the debugger from their own hook, before their handler.
    for (const auto &W : Cpu->Watches) {
      if (Address >= W.Begin && Address < W.End)
        return true;
    }
    Cpu->OnDebugAccess(Address, Size, Type == UC_MEM_WRITE);
    return true;
  }
  static bool Invalid(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                      void *User) {
    return static_cast<Machine *>(User)->OnInvalid(Type, Address, Size);
  }
  static void Stopper(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnStopper(Address);
  }
  // UC_HOOK_INSN for MSR, SYS and SYSL: a non-zero answer skips the instruction.
  static uint32_t SystemWrite(uc_engine *, uc_arm64_reg, const uc_arm64_cp_reg *Register,
                              void *User) {
    return static_cast<Machine *>(User)->OnSystem(true, Register) ? 1 : 0;
  }
  static uint32_t SystemRead(uc_engine *, uc_arm64_reg, const uc_arm64_cp_reg *Register,
                             void *User) {
    return static_cast<Machine *>(User)->OnSystem(false, Register) ? 1 : 0;
  }
  static void Interrupt(uc_engine *, uint32_t Number, void *User) {
    static_cast<Machine *>(User)->OnInterrupt(Number);
  }
};

} // namespace board
