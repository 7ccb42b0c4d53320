#include "size_table.h"

#include <gtest/gtest.h>

#include "block_layout.h"

namespace dbformat {
namespace {

TEST(SizeTable, RowsAreConsistentWithTheirBlockSize) {
  for (uint32_t i = 1; i <= kMaxSizeIndex; ++i) {
    const SizeConstants* sc = LookupSizeConstants(i);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->BLSize, 2048u << i);
    EXPECT_EQ(sc->BLSizeData, sc->BLSize - kBlockHeaderSize);
    // The bitmap fills the rest of a map block exactly: one bit per block.
    EXPECT_EQ(MapBitmapOffset(sc->BLSize) + sc->GBlksPerMap / 8, sc->BLSize) << "index " << i;
    // C is a power of two.
    EXPECT_EQ(sc->GContiguousMaps & (sc->GContiguousMaps - 1), 0u);
  }
  EXPECT_EQ(LookupSizeConstants(0)->BLSize, 2048u);
  EXPECT_EQ(LookupSizeConstants(0)->GBlksPerMap, 0u);
}

TEST(SizeTable, IndexAboveFiveHasNoRow) {
  EXPECT_EQ(LookupSizeConstants(6), nullptr);
  EXPECT_EQ(LookupSizeConstants(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace dbformat
