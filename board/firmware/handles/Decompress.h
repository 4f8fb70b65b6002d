// The decompressor of EFI_DECOMPRESS_PROTOCOL (UEFI 2.10 section 19.5), written from the
// compressed data format that chapter 19 describes: an 8-byte header (compressed size, original
// size, both UINT32 little-endian), then a bit stream, most significant bit of each byte first,
// of blocks. A block is its symbol count (16 bits), three Huffman code-length tables (the extra
// set, whose codes send the char&len lengths; the char&len set; the position set) and that many
// symbols: a char&len symbol below 256 is a byte, one above is a match of symbol - 253 bytes,
// whose position code p gives the distance back (p itself for p < 2, else 2^(p-1) plus p-1 more
// bits) minus one. Codes are canonical: by length, shorter first, symbols in order within one.
//
// The stream is hostile input: every count, length and run is checked against its table, every
// code table must be a complete prefix code (or one constant symbol), every match must stay
// inside what was written and what is left to write, and no bit is read past the compressed
// size. Any breach is the stream's corruption, never a fault of the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

// 19.2's constants for the EFI format: an 8 KiB window (14 position codes, sent with 4 bits),
// matches of 3 to 256 bytes (510 char&len symbols, 9 bits), 19 extra-set symbols (5 bits).
constexpr unsigned DECOMPRESS_NC = 510, DECOMPRESS_CBIT = 9;
constexpr unsigned DECOMPRESS_NP = 14, DECOMPRESS_PBIT = 4;
constexpr unsigned DECOMPRESS_NT = 19, DECOMPRESS_TBIT = 5;
constexpr unsigned DECOMPRESS_MAX_CODE_LENGTH = 16;
constexpr unsigned DECOMPRESS_THRESHOLD = 3; // the shortest match
constexpr size_t DECOMPRESS_HEADER_SIZE = 8;
// The largest original size the board decompresses.
constexpr uint64_t MAX_DECOMPRESSED_SIZE = 64ULL * 1024 * 1024;
// The scratch size GetInfo reports: the board needs none of the caller's, but asks for the room
// a decoder's tables take, so a caller that sizes buffers from GetInfo sizes them as it would.
constexpr uint32_t DECOMPRESS_SCRATCH_SIZE = 0x4000;

struct CompressedHeader {
  uint32_t CompressedSize;
  uint32_t OriginalSize;
};

// The header, or nothing when Size is less than its 8 bytes.
std::optional<CompressedHeader> ReadCompressedHeader(const uint8_t *Source, size_t Size);

// Decompresses Source[0, Size) into Out (OriginalSize bytes); empty on success, else the first
// rule the stream breaks ("block 1: char&len table of 600 entries, more than 510").
std::string Decompress(const uint8_t *Source, size_t Size, std::vector<uint8_t> &Out);

} // namespace board
