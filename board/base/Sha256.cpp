/*
 * Bytes are hashed as they arrive: Add gathers them in the 64-byte Block and hands each full one
 * to Compress, which folds it into State, so the input may come in pieces of any size. HexDigest
 * sends its padding through the same Add and then prints State.
 */
#include "board/base/Sha256.h"

namespace board {

namespace {

// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of the cube roots of the
// first 64 primes.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// N must be 1 to 31: 0 would shift left by 32, which is undefined for a 32-bit value.
constexpr uint32_t Rotr(uint32_t X, unsigned N) { return (X >> N) | (X << (32 - N)); }

} // namespace

// FIPS 180-4 section 5.3.3: the initial hash value.
Sha256::Sha256()
    : State{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Compress(const uint8_t *Chunk) {
  uint32_t W[64];
  for (size_t T = 0; T < 16; T++) {
    // Big-endian whatever the host's order: bytes 61 62 63 80 make 0x61626380.
    W[T] = static_cast<uint32_t>(Chunk[4 * T]) << 24 |
           static_cast<uint32_t>(Chunk[4 * T + 1]) << 16 |
           static_cast<uint32_t>(Chunk[4 * T + 2]) << 8 | Chunk[4 * T + 3];
  }
  for (unsigned T = 16; T < 64; T++) {
    const uint32_t S0 = Rotr(W[T - 15], 7) ^ Rotr(W[T - 15], 18) ^ (W[T - 15] >> 3);
    const uint32_t S1 = Rotr(W[T - 2], 17) ^ Rotr(W[T - 2], 19) ^ (W[T - 2] >> 10);
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  uint32_t E = State[4], F = State[5], G = State[6], H = State[7];
  for (unsigned T = 0; T < 64; T++) {
    const uint32_t T1 =
        H + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + K[T] + W[T];
    const uint32_t T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // Order matters from here: each variable takes its neighbour's old value before that one is
    // overwritten, and E needs D before D becomes C.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  const uint32_t Added[8] = {A, B, C, D, E, F, G, H};
  for (unsigned I = 0; I < 8; I++) {
    State[I] += Added[I];
  }
}

void Sha256::Add(const uint8_t *Bytes, size_t Size) {
  Length += Size;
  for (size_t At = 0; At < Size; At++) {
    Block[Filled++] = Bytes[At];
    if (Filled == Block.size()) {
      Compress(Block.data());
      Filled = 0;
    }
  }
}

// FIPS 180-4 section 5.1.1: a 1 bit, zeros to 56 bytes modulo 64, the length in bits.
std::string Sha256::HexDigest() {
  // Taken before the padding, because Add counts padding bytes in Length too; three bytes of input
  // give 24.
  const uint64_t Bits = Length * 8;
  const uint8_t One = 0x80, Zero = 0;
  Add(&One, 1);
  // When the 1 bit lands past byte 56, the zeros fill and compress this block and go on into
  // another: 60 bytes of input make 61, then 3 zeros end the block and 56 more follow.
  while (Filled != 56) {
    Add(&Zero, 1);
  }
  // Eight bytes, highest first, take Filled from 56 to 64, so the last Add compresses the final
  // block.
  for (int Shift = 56; Shift >= 0; Shift -= 8) {
    const auto Byte = static_cast<uint8_t>(Bits >> Shift);
    Add(&Byte, 1);
  }
  static const char *const DIGITS = "0123456789abcdef";
  std::string Text;
  for (uint32_t Word : State) {
    for (int Shift = 28; Shift >= 0; Shift -= 4) {
      Text += DIGITS[(Word >> Shift) & 0xF];
    }
  }
  return Text;
}

} // namespace board
