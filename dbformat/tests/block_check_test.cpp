#include "block_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "block_layout.h"
#include "byte_order.h"

namespace dbformat {
namespace {

constexpr size_t kSize = 4096;
constexpr uint32_t kLast = 10;

// A block of `type` whose node area holds `words` (32-bit, from offset 28)
// and whose data length is `length`, in the given order.
std::vector<uint8_t> Block(uint8_t type, uint32_t length, const std::vector<uint32_t>& words,
                           bool le) {
  std::vector<uint8_t> b(kSize, 0);
  StoreU32(b.data(), length, le);
  b[kBlockTypeOffset] = type;
  for (size_t i = 0; i < words.size(); ++i) StoreU32(b.data() + 28 + 4 * i, words[i], le);
  return b;
}

// A data node word: bit 31 set, length `len`, key length 0, no pad.
uint32_t LongNode(uint32_t len) { return kNodeBit31 | len; }

// The word after such a node word: its first byte, the value kind, is the
// same in either order.
uint32_t Kind(uint8_t kind) { return (uint32_t{kind} << 24) | kind; }

TEST(CheckOrdinaryBlock, AcceptsWhatTheConversionWalksAndNothingElse) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t length;
    std::vector<uint32_t> words;
    bool valid;
  };
  const Case cases[] = {
      {"other type, node area fills the block", 99, kSize - 28, {}, true},
      {"other type, node area one byte past", 99, kSize - 27, {}, false},
      {"big string block", kTypeBigString, 100, {}, true},
      {"pointer node with a 4-byte pointer", kTypePointer2, 8, {kNodeBit31 | 8, 7}, true},
      {"pointer node of length 0", kTypePointer6, 8, {kNodeBit31 | 0x00C00000u, 7}, false},
      {"zero node word", kTypePointer66, 8, {0, 7}, false},
      // K = 4 puts the pointer at 36, past the node area's end at 32.
      {"pointer past the node area", kTypePointer70, 4, {kNodeBit31 | (4u << 22) | 12}, false},
      {"data node, 32-bit words", kTypeData, 12, {LongNode(12), Kind(0), 5}, true},
      {"data node, invalid kind 9", kTypeData, 12, {LongNode(12), Kind(9), 5}, false},
      {"data node, 64-bit value past its node", kTypeData, 12, {LongNode(12), Kind(8), 0}, false},
      {"data node, 64-bit value in its node", kTypeData, 16, {LongNode(16), Kind(8), 0, 0}, true},
      {"short data node", kTypeData, 8, {8, 0}, true},
      {"directory node with bit 31", kTypeDirectory, 16, {LongNode(16), 0, 0, 0}, false},
      {"directory node", kTypeDirectory, 16, {16, 0, 0, 0}, true},
  };
  for (bool le : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (le ? " (little-endian)" : " (big-endian)"));
      const std::vector<uint8_t> b = Block(c.type, c.length, c.words, le);
      EXPECT_EQ(CheckOrdinaryBlock(b.data(), b.size(), le, kLast), c.valid);
      // A non-zero data length read in the other order puts the node area
      // far past any block.
      EXPECT_FALSE(CheckOrdinaryBlock(b.data(), b.size(), !le, kLast));
    }
  }
}

TEST(CheckOrdinaryBlock, BigStringReferencesStayInTheFile) {
  // Kind 4 at node offset 4, then a 32-bit field, then block numbers.
  for (uint32_t target : {1u, 2u, kLast, kLast + 1}) {
    SCOPED_TRACE(target);
    std::vector<uint8_t> b = Block(kTypeData, 16, {LongNode(16)}, true);
    b[32] = kValueBigString4;
    StoreU32(b.data() + 37, target, true);  // the block number after the field at 33
    EXPECT_EQ(CheckOrdinaryBlock(b.data(), b.size(), true, kLast), target >= 2 && target <= kLast);
  }
}

TEST(CheckOrdinaryBlock, MirrorVersionAndEmptyBlocks) {
  for (uint32_t version : {0u, 1u, 2u, 3u}) {
    std::vector<uint8_t> b(kSize, 0xEE);
    b[kBlockTypeOffset] = kTypeMirrorInfo;
    StoreU32(b.data() + kMirrorVersionOffset, version, false);
    EXPECT_EQ(CheckOrdinaryBlock(b.data(), b.size(), false, kLast), version == 1 || version == 2);
    EXPECT_FALSE(CheckOrdinaryBlock(b.data(), b.size(), true, kLast));
  }
  // An empty node area reads alike in both orders.
  const std::vector<uint8_t> empty = Block(kTypePointer2, 0, {}, true);
  EXPECT_TRUE(CheckOrdinaryBlock(empty.data(), empty.size(), true, kLast));
  EXPECT_TRUE(CheckOrdinaryBlock(empty.data(), empty.size(), false, kLast));
}

TEST(CheckMapBlock, TheLetterDecides) {
  std::vector<uint8_t> b(kSize, 0);
  EXPECT_FALSE(CheckMapBlock(b.data(), b.size()));
  b[kMapLetterOffset] = kMapLetter;
  EXPECT_TRUE(CheckMapBlock(b.data(), b.size()));
  EXPECT_FALSE(CheckMapBlock(b.data(), kMapLetterOffset));  // too short to hold it
}

}  // namespace
}  // namespace dbformat
