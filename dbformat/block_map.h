// Where the map blocks of a database file stand, which map describes a
// block, and what kind of place a block number is (label, map, map area or
// ordinary block).
//
// The blocks are divided into ranges of B blocks (range m covers blocks
// m*B+1 to (m+1)*B), each described by one map block, and the ranges into
// groups of C ranges (G = B*C blocks). Map of range m: block 2 for m = 0;
// B+1+m for 1 <= m < C; k*G+2+r for m >= C (k = m div C, r = m mod C).
#ifndef ZAN_DBFORMAT_BLOCK_MAP_H_
#define ZAN_DBFORMAT_BLOCK_MAP_H_

#include <cstdint>

#include "size_table.h"

namespace dbformat {

enum class BlockPlace {
  kLabel,     // block 1
  kMap,       // a map block
  kMapArea,   // an Inc or SAT block beside the maps
  kOrdinary,  // any other block (in use or free according to its map)
};

// Block number of the map block of range `range`. `sc` must be a row with
// GBlksPerMap and GContiguousMaps non-zero (index 1 to 5).
uint64_t MapBlockOfRange(uint64_t range, const SizeConstants& sc);

// Number of the map block that describes `block` (block >= 1), with the
// range m = (block - 1) div B. Block numbers are 32-bit in the file, but the
// result may exceed 32 bits near the top of the range, hence 64 bits.
uint64_t MapBlockOf(uint64_t block, const SizeConstants& sc);

// Bit index of `block` within its map's bitmap: (block - 1) mod B.
uint32_t MapBitOf(uint64_t block, const SizeConstants& sc);

// What kind of place `block` (>= 1) is. Map-area blocks are blocks 5 to 15;
// in the first group also B+C+1 to B+6C+6S-11 (none when C is 1); in every
// later group k, k*G+C+2 to k*G+6C+1.
BlockPlace ClassifyBlock(uint64_t block, const SizeConstants& sc);

inline bool IsMapBlock(uint64_t block, const SizeConstants& sc) {
  return ClassifyBlock(block, sc) == BlockPlace::kMap;
}
inline bool IsMapAreaBlock(uint64_t block, const SizeConstants& sc) {
  return ClassifyBlock(block, sc) == BlockPlace::kMapArea;
}

// True when the map block content `map` (native byte order, `sc.BLSize`
// bytes) marks `block` as in use: its field at offset 28 is 0, or the
// block's bit in the bitmap is clear. `block` must be described by `map`.
bool MapMarksInUse(const uint8_t* map, uint64_t block, const SizeConstants& sc);
// The same for a map block as stored in a file of either byte order.
bool MapMarksInUse(const uint8_t* map, uint64_t block, const SizeConstants& sc, bool little_endian);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BLOCK_MAP_H_
