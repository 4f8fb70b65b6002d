// A register file behind the driver's register primitives: it holds a value per address and
// records every access in order.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <vector>

struct RegisterAccess {
  enum Kind { Read, Write };
  Kind Direction;
  uint64_t Address;
  unsigned Width; // bytes
  uint64_t Value;

  bool operator==(const RegisterAccess &) const = default;
};

inline RegisterAccess Rd32(uint64_t Address, uint64_t Value) {
  return {RegisterAccess::Read, Address, 4, Value};
}
inline RegisterAccess Wr32(uint64_t Address, uint64_t Value) {
  return {RegisterAccess::Write, Address, 4, Value};
}
inline RegisterAccess Rd64(uint64_t Address, uint64_t Value) {
  return {RegisterAccess::Read, Address, 8, Value};
}

void PrintTo(const RegisterAccess &Access, std::ostream *Out);

class FakeRegisterFile {
public:
  FakeRegisterFile();  // becomes the file behind the primitives
  ~FakeRegisterFile(); // and stops being it

  void Set(uint64_t Address, uint64_t Value) { Values[Address] = Value; }
  uint64_t Get(uint64_t Address) const;

  // Computes what a read at Address returns, given how many reads of it came before.
  void OnRead(uint64_t Address, std::function<uint64_t(uint64_t ReadIndex)> Source) {
    Sources[Address] = std::move(Source);
  }

  // Every access in order, and the number of reads made of each address.
  std::vector<RegisterAccess> Log;
  std::map<uint64_t, uint64_t> ReadCount;

  uint64_t Read(uint64_t Address, unsigned Width);
  void Write(uint64_t Address, unsigned Width, uint64_t Value);

private:
  std::map<uint64_t, uint64_t> Values;
  std::map<uint64_t, std::function<uint64_t(uint64_t)>> Sources;
};
