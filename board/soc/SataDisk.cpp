#include "board/soc/SataDisk.h"

#include <cstdio>

namespace board {

namespace {

// The sector count of an EXT command: 0 stands for 65536 (ATA8-ACS 7.25, Count field).
uint64_t ExtSectors(const AtaCommand &C) { return C.Count == 0 ? 65536 : C.Count; }

// ATA strings hold two characters a word, the first in the high byte, padded with spaces
// (ATA8-ACS 3.2.9).
void PutString(std::array<uint8_t, 512> &Words, size_t FirstWord, size_t Words16,
               const std::string &Text) {
  for (size_t Index = 0; Index < Words16 * 2; Index++) {
    const char C = Index < Text.size() ? Text[Index] : ' ';
    Words[FirstWord * 2 + (Index ^ 1)] = static_cast<uint8_t>(C);
  }
}

void PutWord(std::array<uint8_t, 512> &Words, size_t Word, uint16_t Value) {
  Words[Word * 2] = static_cast<uint8_t>(Value);
  Words[Word * 2 + 1] = static_cast<uint8_t>(Value >> 8);
}

std::string Named(uint8_t Command) {
  switch (Command) {
  case ata::READ_DMA_EXT:
    return "READ DMA EXT";
  case ata::WRITE_DMA_EXT:
    return "WRITE DMA EXT";
  case ata::FLUSH_CACHE_EXT:
    return "FLUSH CACHE EXT";
  case ata::IDENTIFY_DEVICE:
    return "IDENTIFY DEVICE";
  case ata::SET_FEATURES:
    return "SET FEATURES";
  default:
    break;
  }
  char Text[24];
  std::snprintf(Text, sizeof Text, "command 0x%02X", Command);
  return Text;
}

} // namespace

SataDisk::SataDisk(std::unique_ptr<SataMedium> Medium, bool Writable, std::string Name,
                   std::string Serial)
    : Medium(std::move(Medium)), CanWrite(Writable), Shown(std::move(Name)),
      SerialNumber(std::move(Serial)), Count(this->Medium->Bytes() / ata::SECTOR_SIZE) {}

AtaProtocol SataDisk::ProtocolOf(const AtaCommand &C) const {
  switch (C.Command) {
  case ata::IDENTIFY_DEVICE:
    return AtaProtocol::PioIn;
  case ata::READ_DMA_EXT:
    return AtaProtocol::DmaIn;
  case ata::WRITE_DMA_EXT:
    return AtaProtocol::DmaOut;
  default:
    return AtaProtocol::NonData;
  }
}

bool SataDisk::InRange(const AtaCommand &C) const {
  const uint64_t N = ExtSectors(C);
  return C.Lba < Count && N <= Count - C.Lba;
}

uint64_t SataDisk::TransferBytes(const AtaCommand &C) const {
  switch (C.Command) {
  case ata::IDENTIFY_DEVICE:
    return 512;
  case ata::READ_DMA_EXT:
    return InRange(C) ? ExtSectors(C) * ata::SECTOR_SIZE : 0;
  case ata::WRITE_DMA_EXT:
    return InRange(C) && CanWrite ? ExtSectors(C) * ata::SECTOR_SIZE : 0;
  default:
    return 0;
  }
}

AtaOutcome SataDisk::Execute(const AtaCommand &C, std::vector<uint8_t> &Data) {
  Counts[Named(C.Command)]++;
  const AtaOutcome Aborted{ata::STATUS_ERROR, ata::ERROR_ABRT};
  switch (C.Command) {
  case ata::IDENTIFY_DEVICE: {
    const auto Words = Identify();
    Data.assign(Words.begin(), Words.end());
    return {};
  }
  case ata::READ_DMA_EXT:
  case ata::WRITE_DMA_EXT: {
    // ATA8-ACS 7.25 and 7.63: an LBA range past the last user-accessible sector is ID not found.
    if (!InRange(C)) {
      return {ata::STATUS_ERROR, ata::ERROR_IDNF};
    }
    const uint64_t Offset = C.Lba * ata::SECTOR_SIZE, Bytes = ExtSectors(C) * ata::SECTOR_SIZE;
    if (C.Command == ata::READ_DMA_EXT) {
      Data.resize(Bytes);
      return Medium->Read(Offset, Data.data(), Bytes)
                 ? AtaOutcome{}
                 : AtaOutcome{ata::STATUS_ERROR, ata::ERROR_UNC};
    }
    // A disk attached without rw refuses every write: the file is opened read-only.
    if (!CanWrite) {
      return Aborted;
    }
    if (Data.size() != Bytes || !Medium->Write(Offset, Data.data(), Bytes)) {
      return Aborted;
    }
    return {};
  }
  case ata::FLUSH_CACHE_EXT:
    if (CanWrite && !Medium->Flush()) {
      return {ata::STATUS_ERROR | ata::STATUS_DF, 0};
    }
    return {};
  case ata::SET_FEATURES:
    switch (C.Features) {
    case ata::FEATURE_ENABLE_WRITE_CACHE:
    case ata::FEATURE_DISABLE_WRITE_CACHE:
      WriteCache = C.Features == ata::FEATURE_ENABLE_WRITE_CACHE;
      return {};
    case ata::FEATURE_ENABLE_READ_LOOK_AHEAD:
    case ata::FEATURE_DISABLE_READ_LOOK_AHEAD:
      LookAhead = C.Features == ata::FEATURE_ENABLE_READ_LOOK_AHEAD;
      return {};
    case ata::FEATURE_SET_TRANSFER_MODE: {
      // ATA8-ACS 7.48.4, table 43: the count names the mode, 01000nnnb Ultra DMA mode n. PIO
      // modes (00001nnnb, 00000000b, 00000001b) are accepted and leave the DMA mode alone.
      const uint8_t Mode = static_cast<uint8_t>(C.Count);
      if ((Mode & 0xF8) == 0x40 && (Mode & 7) <= 6) {
        UltraDmaMode = Mode & 7;
        return {};
      }
      if (Mode <= 1 || ((Mode & 0xF8) == 0x08 && (Mode & 7) <= 4)) {
        return {};
      }
      return Aborted;
    }
    default:
      return Aborted;
    }
  default:
    return Aborted;
  }
}

std::array<uint8_t, 512> SataDisk::Identify() const {
  std::array<uint8_t, 512> W{};
  PutWord(W, 0, 0x0040);              // general configuration: an ATA device, not removable
  PutString(W, 10, 10, SerialNumber); // words 10-19: serial number
  PutString(W, 23, 4, "1.0");         // words 23-26: firmware revision
  PutString(W, 27, 20, MODEL);        // words 27-46: model number
  PutWord(W, 47, 0x8000);             // READ/WRITE MULTIPLE not supported
  PutWord(W, 49, 0x0300);             // LBA and DMA supported
  PutWord(W, 53, 0x0006);             // words 64-70 and 88 are valid
  const uint64_t Lba28 = Count < 0x0FFFFFFF ? Count : 0x0FFFFFFF;
  PutWord(W, 60, static_cast<uint16_t>(Lba28)); // words 60-61: sectors for 28-bit commands
  PutWord(W, 61, static_cast<uint16_t>(Lba28 >> 16));
  PutWord(W, 63, 0x0007); // multiword DMA modes 0-2 supported
  PutWord(W, 64, 0x0003); // PIO modes 3 and 4 supported
  for (unsigned Word = 65; Word <= 68; Word++) {
    PutWord(W, Word, 120); // minimum cycle times, ns
  }
  PutWord(W, 76, 0x0006); // SATA Gen 1 and Gen 2 signalling speeds
  PutWord(W, 80, 0x01F0); // ATA/ATAPI-4 to ATA8-ACS
  PutWord(W, 82, 0x0060); // write cache and look-ahead supported
  PutWord(W, 83, 0x6400); // 48-bit addressing, FLUSH CACHE EXT supported
  PutWord(W, 84, 0x4000); // bit 14 shall be one
  PutWord(W, 85, (WriteCache ? 0x0020 : 0) | (LookAhead ? 0x0040 : 0)); // enabled
  PutWord(W, 86, 0x2400); // 48-bit addressing, FLUSH CACHE EXT enabled
  PutWord(W, 87, 0x4000); // bit 14 shall be one
  PutWord(W, 88, static_cast<uint16_t>(0x007F | 0x100 << UltraDmaMode)); // Ultra DMA 0-6
  for (unsigned Word = 0; Word < 4; Word++) {
    PutWord(W, 100 + Word, static_cast<uint16_t>(Count >> (16 * Word))); // words 100-103
  }
  PutWord(W, 106, 0x4000); // one logical sector per physical sector of 512 bytes
  PutWord(W, 217, 0x0001); // non-rotating medium
  // Word 255: signature 0xA5 and a checksum that makes the 512 bytes sum to 0 (ATA8-ACS 7.16.7.91).
  W[510] = 0xA5;
  uint8_t Sum = 0;
  for (unsigned Byte = 0; Byte < 511; Byte++) {
    Sum = static_cast<uint8_t>(Sum + W[Byte]);
  }
  W[511] = static_cast<uint8_t>(-Sum);
  return W;
}

} // namespace board
