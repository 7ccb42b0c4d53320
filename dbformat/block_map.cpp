/*
 * Answers by arithmetic alone which map describes a block and what stands at a block number, and
 * reads a block's state from a map's content. Block numbers start at 1, hence the block - 1 before
 * each division. MapBlockOf and MapBitOf split a block number into its range and its bit within
 * that range, which MapMarksInUse then looks up.
 */
#include "block_map.h"

#include "block_layout.h"
#include "byte_order.h"

namespace dbformat {

uint64_t MapBlockOfRange(uint64_t range, const SizeConstants& sc) {
  const uint64_t b = sc.GBlksPerMap;
  const uint64_t c = sc.GContiguousMaps;
  if (range == 0) return 2;
  if (range < c) return b + 1 + range;
  const uint64_t k = range / c;
  // The mask equals range mod c only while c is a power of two. With b = 512 and c = 4, range 5
  // gives k = 1 and r = 1, so its map is block 2051.
  const uint64_t r = range & (c - 1);
  return k * b * c + 2 + r;
}

uint64_t MapBlockOf(uint64_t block, const SizeConstants& sc) {
  return MapBlockOfRange((block - 1) / sc.GBlksPerMap, sc);
}

uint32_t MapBitOf(uint64_t block, const SizeConstants& sc) {
  return static_cast<uint32_t>((block - 1) % sc.GBlksPerMap);
}

BlockPlace ClassifyBlock(uint64_t block, const SizeConstants& sc) {
  const uint64_t b = sc.GBlksPerMap;
  const uint64_t c = sc.GContiguousMaps;
  const uint64_t s = sc.GMaxSATBlks;
  const uint64_t g = b * c;
  if (block == 1) return BlockPlace::kLabel;
  if (block == 2) return BlockPlace::kMap;
  if (block >= 5 && block <= 15) return BlockPlace::kMapArea;
  const uint64_t k = (block - 1) / g;
  if (k == 0) {
    if (c > 1) {
      if (block >= b + 2 && block <= b + c) return BlockPlace::kMap;
      // The 11 is added to the left side so that no unsigned subtraction can wrap.
      if (block >= b + c + 1 && block + 11 <= b + 6 * c + 6 * s) return BlockPlace::kMapArea;
    }
    return BlockPlace::kOrdinary;
  }
  const uint64_t off = block - k * g;  // 1 .. g
  if (off >= 2 && off <= c + 1) return BlockPlace::kMap;
  if (off >= c + 2 && off <= 6 * c + 1) return BlockPlace::kMapArea;
  return BlockPlace::kOrdinary;
}

bool MapMarksInUse(const uint8_t* map, uint64_t block, const SizeConstants& sc) {
  return MapMarksInUse(map, block, sc, true);
}

bool MapMarksInUse(const uint8_t* map, uint64_t block, const SizeConstants& sc,
                   bool little_endian) {
  if (LoadU32(map + kMapAllInUseOffset, little_endian) == 0) return true;
  const uint32_t j = MapBitOf(block, sc);
  // Bit 37 is bit 5 of the second word, 4 bytes into the bitmap.
  const uint32_t word = LoadU32(map + MapBitmapOffset(sc.BLSize) + (j / 32) * 4, little_endian);
  return ((word >> (j % 32)) & 1u) == 0;
}

}  // namespace dbformat
