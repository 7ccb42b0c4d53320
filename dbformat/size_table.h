// Per-size constants of a database file. The label's block-size index (0 to
// 5) selects one row; every other geometric constant follows from it.
#ifndef ZAN_DBFORMAT_SIZE_TABLE_H_
#define ZAN_DBFORMAT_SIZE_TABLE_H_

#include <cstdint>

namespace dbformat {

struct SizeConstants {
  uint32_t BLSize;           // block size in bytes
  uint32_t BLSizeData;       // block size less the 28-byte block header
  uint32_t GBlksPerMap;      // B: blocks described by one map block
  uint32_t GContiguousMaps;  // C: map blocks standing together in a group (power of two)
  uint32_t GMaxSATBlks;      // S: extent of the first group's map area
  uint32_t GSecondIncBlk;    // first Inc block after the second map block
  uint32_t GSecondSATBlk;    // first SAT block of the first group's second run, or 0
  uint32_t GMaxBlks;         // largest block count of a database of this size
};

// Index 0 is the legacy 2 KB format: its row is all zeros except BLSize,
// and neither tool processes it.
inline constexpr uint32_t kLegacySizeIndex = 0;
inline constexpr uint32_t kMaxSizeIndex = 5;

// The table itself, indexed by block-size index 0 to kMaxSizeIndex.
extern const SizeConstants kSizeTable[kMaxSizeIndex + 1];

// Returns the row for `size_index`, or nullptr when the index has no row
// (above kMaxSizeIndex). Index 0 returns its (mostly empty) row; callers
// refuse it themselves with their own message.
const SizeConstants* LookupSizeConstants(uint32_t size_index);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_SIZE_TABLE_H_
