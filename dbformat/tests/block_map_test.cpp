/*
 * Checks the arithmetic that leads from a block number to its map block, its bit there and its
 * place in the file, then how a map's contents are read. Expected values are worked out by hand
 * from the size table's rows and sit on both sides of the boundaries where a formula changes.
 */
#include "block_map.h"

#include <gtest/gtest.h>

#include <vector>

#include "block_layout.h"
#include "byte_order.h"

namespace dbformat {
namespace {

// Dereferences without a check, so the index must not exceed kMaxSizeIndex.
const SizeConstants& Row(uint32_t i) { return *LookupSizeConstants(i); }

TEST(MapBlockOf, FormulaAtRangeAndGroupBoundaries) {
  struct Case {
    uint32_t index;
    uint64_t block;
    uint64_t map;
    uint32_t bit;
  };
  // Blocks count from 1, so the range is (block - 1) / B and the bit (block - 1) % B: with B =
  // 30720, block 30720 is bit 30719 of range 0 and block 30721 is bit 0 of range 1. In the first
  // group, range 0 has its map at block 2 and range k at B + 1 + k; a later group's maps start at
  // its second block.
  const Case cases[] = {
      {1, 1, 2, 0},
      {1, 3, 2, 2},
      {1, 30720, 2, 30719},
      {1, 30721, 30722, 0},                // range 1: B + 1 + 1
      {1, 61441, 30723, 0},                // range 2
      {1, 30720 * 16, 30720 + 16, 30719},  // last block of the first group: range 15
      {1, 491521, 491522, 0},              // group 1, range 16
      {1, 491521 + 30720, 491523, 0},
      {2, 62465, 62466, 0},
      {4, 252929, 252930, 0},                  // C = 2: range 1 is B + 2
      {4, 2 * 252928 + 1, 2 * 252928 + 2, 0},  // range 2 opens group 1
      {5, 506880, 2, 506879},
      {5, 506881, 506882, 0},  // C = 1: every later range opens a group
      {5, 3 * 506880 + 5, 3 * 506880 + 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " block " << c.block);
    EXPECT_EQ(MapBlockOf(c.block, Row(c.index)), c.map);
    EXPECT_EQ(MapBitOf(c.block, Row(c.index)), c.bit);
  }
}

TEST(ClassifyBlock, PlacesOfMapsAndMapAreas) {
  struct Case {
    uint32_t index;
    uint64_t block;
    BlockPlace place;
  };
  // Last block of group 0, 491520. Group 1 therefore has its 16 maps at g1 + 2 to g1 + 17, and its
  // map area takes the next 80 blocks, five per map.
  const uint64_t g1 = 30720ull * 16;
  const Case cases[] = {
      {1, 1, BlockPlace::kLabel},          {1, 2, BlockPlace::kMap},
      {1, 3, BlockPlace::kOrdinary},       {1, 4, BlockPlace::kOrdinary},
      {1, 5, BlockPlace::kMapArea},        {1, 15, BlockPlace::kMapArea},
      {1, 16, BlockPlace::kOrdinary},      {1, 30721, BlockPlace::kOrdinary},
      {1, 30722, BlockPlace::kMap},        {1, 30736, BlockPlace::kMap},  // B + C
      {1, 30737, BlockPlace::kMapArea},                                   // GSecondIncBlk
      {1, 30812, BlockPlace::kMapArea},                                   // GSecondSATBlk
      {1, 30835, BlockPlace::kMapArea},                                   // B + 6C + 6S - 11
      {1, 30836, BlockPlace::kOrdinary},   {1, g1 + 1, BlockPlace::kOrdinary},
      {1, g1 + 2, BlockPlace::kMap},       {1, g1 + 17, BlockPlace::kMap},
      {1, g1 + 18, BlockPlace::kMapArea},  {1, g1 + 97, BlockPlace::kMapArea},
      {1, g1 + 98, BlockPlace::kOrdinary}, {2, 62473, BlockPlace::kMapArea},
      {2, 62513, BlockPlace::kMapArea},    {2, 62514, BlockPlace::kOrdinary},
      {3, 125957, BlockPlace::kMapArea},   {3, 125971, BlockPlace::kMapArea},
      {3, 125972, BlockPlace::kOrdinary},  {5, 506881, BlockPlace::kOrdinary},
      {5, 506882, BlockPlace::kMap},       {5, 506883, BlockPlace::kMapArea},
      {5, 506887, BlockPlace::kMapArea},   {5, 506888, BlockPlace::kOrdinary},
      {5, 506880 + 2, BlockPlace::kMap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " block " << c.block);
    EXPECT_EQ(ClassifyBlock(c.block, Row(c.index)), c.place);
  }
}

TEST(ClassifyBlock, EveryMapOfTheFormulaIsAMapBlock) {
  for (uint32_t i = 1; i <= kMaxSizeIndex; ++i) {
    // With C = 16, forty ranges reach into a third group; with C = 1 they span forty groups. This
    // holds the range formula and the classification to the same answer.
    for (uint64_t m = 0; m < 40; ++m) {
      uint64_t map = MapBlockOfRange(m, Row(i));
      EXPECT_TRUE(IsMapBlock(map, Row(i))) << "index " << i << " range " << m;
    }
  }
}

TEST(MapMarksInUse, BitmapAndAllInUseField) {
  const SizeConstants& sc = Row(1);
  std::vector<uint8_t> map(sc.BLSize, 0);
  const size_t bitmap = MapBitmapOffset(sc.BLSize);
  StoreU32(&map[kMapAllInUseOffset], 1, true);
  // A set bit means free. Block 30720 has index 30719, which is bit 31 of word 959.
  StoreU32(&map[bitmap + (30719 / 32) * 4], 1u << (30719 % 32), true);  // block 30720 free
  StoreU32(&map[bitmap], 1u << 2, true);                                // block 3 free
  EXPECT_FALSE(MapMarksInUse(map.data(), 30720, sc));
  EXPECT_FALSE(MapMarksInUse(map.data(), 3, sc));
  EXPECT_TRUE(MapMarksInUse(map.data(), 4, sc));
  // The neighbour's bit, 30 in the same word, is clear, so an off-by-one in the index would show
  // here.
  EXPECT_TRUE(MapMarksInUse(map.data(), 30719, sc));
  // Zero in this field overrides the bitmap: block 30720 counts as in use although its free bit is
  // still set.
  StoreU32(&map[kMapAllInUseOffset], 0, true);
  EXPECT_TRUE(MapMarksInUse(map.data(), 30720, sc));
}

}  // namespace
}  // namespace dbformat
