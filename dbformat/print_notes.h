// Sector prints: how a write is guarded without keeping the bytes it
// replaces. Before a write of whole 512-byte sectors reaches the disk, the
// progress record's notes get the CRC-32C of each sector as it was and as it
// is about to be written. A sector reaches the disk whole or not at all, so
// after a crash each sector of the write shows one of its two prints, and
// the bytes it held before can be worked out again from whichever it shows
// (the tool that wrote it knows how). A sector whose two prints agree while
// its bytes do not cannot be told apart by its prints: the chunk keeps that
// sector's original bytes.
//
// A chunk (one write; the record's notes may hold several in a row): the
// tag 'P', the write's offset and length (8 bytes each), the count of
// sectors kept whole (4), the two prints of each sector (4 + 4), then each
// sector kept whole: its index in the write (4) and its 512 original bytes.
// A chunk tagged 'Q' goes on with the writer's own bytes about the write:
// their length (4) and the bytes (what else it needs to work out the bytes
// before; see `extra`). Every number little-endian.
#ifndef ZAN_DBFORMAT_PRINT_NOTES_H_
#define ZAN_DBFORMAT_PRINT_NOTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sector_print.h"

namespace dbformat {

inline constexpr uint8_t kPrintChunkTag = 'P';
inline constexpr uint8_t kPrintChunkExtraTag = 'Q';

struct PrintChunk {
  uint64_t offset = 0;
  uint64_t length = 0;  // a multiple of kPrintSector
  // Sector i of the write: the print of its bytes before the write and of
  // the bytes written.
  std::vector<uint32_t> before;
  std::vector<uint32_t> after;
  // Sectors whose prints agree while their bytes differ: the index, and
  // where the original bytes lie in `kept`.
  std::vector<uint32_t> kept_index;
  std::vector<uint8_t> kept;
  // The writer's own bytes about the write (empty in a 'P' chunk).
  std::vector<uint8_t> extra;
};

// Appends to *out the chunk of a write of `len` bytes (a multiple of
// kPrintSector) at `offset`, `after` replacing `before`. The prints of both
// are taken from `before_prints` and `after_prints` when set (SectorPrints
// of the same bytes), and computed here otherwise. The sectors that
// `keep_whole` marks (one flag per sector; none when null) are kept whole
// when the write changes them, besides those whose prints agree; the
// `extra_len` bytes at `extra`, if any, make it a 'Q' chunk. With `kept`
// (KeptSectors of the same write), those are the sectors kept whole, and
// no bytes are compared here.
void EncodePrintChunk(uint64_t offset, const uint8_t* before, const uint8_t* after, size_t len,
                      std::vector<uint8_t>* out, const uint32_t* before_prints = nullptr,
                      const uint32_t* after_prints = nullptr, const bool* keep_whole = nullptr,
                      const uint8_t* extra = nullptr, size_t extra_len = 0,
                      const bool* kept = nullptr);

// Which sectors of a write of `len` bytes (a multiple of kPrintSector) the
// chunk must keep whole, one flag per sector into *kept: those the write
// changes while their prints (`before_prints`, `after_prints`) agree, and
// those `keep_whole` marks (one flag per sector; none when null) that the
// write changes. For a writer that can tell while the bytes are still in
// its caches.
void KeptSectors(const uint8_t* before, const uint8_t* after, size_t len,
                 const uint32_t* before_prints, const uint32_t* after_prints,
                 const bool* keep_whole, bool* kept);

// SectorPrints of `after` into *after_prints and KeptSectors into *kept at
// once, given `before_prints`, the prints of `before`: a sector the write
// leaves as it was keeps its print from before, so that only the sectors
// it changes are printed.
void AfterPrints(const uint8_t* before, const uint8_t* after, size_t len,
                 const uint32_t* before_prints, const bool* keep_whole, uint32_t* after_prints,
                 bool* kept);

enum class PrintDecode { kOk, kOther, kDamaged };
// Decodes the chunk at the start of the `len` bytes at `data` (a notes
// chunk of the record may hold several one after another) and sets *used
// to its length: kOther when they do not start with a print chunk (another
// tag), kDamaged when it does not hold together or its write is longer than
// `max_length`.
PrintDecode DecodePrintChunk(const uint8_t* data, size_t len, uint64_t max_length, PrintChunk* out,
                             size_t* used);

// The length of the print chunk at the start of the `len` bytes at `data`;
// 0 when they do not start with a whole one.
size_t PrintChunkLength(const uint8_t* data, size_t len);

enum class SectorState { kBefore, kAfter, kNeither };
// Which state sector `index` of the chunk's write holds, given its current
// kPrintSector bytes at `current`. kBefore also when the write left the
// sector's bytes as they were.
SectorState ClassifySector(const PrintChunk& chunk, size_t index, const uint8_t* current);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_PRINT_NOTES_H_
