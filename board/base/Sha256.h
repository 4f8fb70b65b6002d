// SHA-256 (FIPS 180-4 section 6.2), for the digest of a file the board reads through a driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

class Sha256 {
public:
  Sha256();
  void Add(const uint8_t *Bytes, size_t Size);
  // The digest of everything added, as 64 lowercase hex digits; the object is spent after it.
  std::string HexDigest();

private:
  std::array<uint32_t, 8> State;
  std::array<uint8_t, 64> Block{};
  size_t Filled = 0;
  uint64_t Length = 0; // bytes added

  void Compress(const uint8_t *Chunk);
};

} // namespace board
