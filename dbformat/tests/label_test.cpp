/*
 * Builds label images in memory and checks what DecodeLabel reads from them. One test runs the
 * same field values through both byte orders, and the others edit single bytes or fields to reach
 * the edges. Odd field values still decode and show up in the result, while a buffer that is too
 * short is refused outright.
 */
#include "label.h"

#include <gtest/gtest.h>

#include <vector>

#include "byte_order.h"

namespace dbformat {
namespace {

std::vector<uint8_t> MakeLabel(bool le) {
  // Filler is non-zero, so a field read from the wrong offset does not pass as an empty one.
  std::vector<uint8_t> l(kLabelDataSize, 0x5A);
  StoreU16(&l[kLabelByteOrderOffset], 1, le);
  StoreU16(&l[kLabelVolumeCountOffset], 1, le);
  StoreU16(&l[kLabelFlagsOffset], 0x0801, le);
  StoreU32(&l[kLabelSizeIndexOffset], 3, le);
  StoreU32(&l[kLabelNumMapsOffset], 2, le);
  // Read in the wrong byte order this would be 0x45230100, so a missed swap shows.
  StoreU32(&l[kLabelLastBlockOffset], 0x00012345, le);
  StoreU16(&l[kLabelDirNameLengthOffset], 5, le);
  std::memcpy(&l[kLabelDirNameOffset], "/db1/", 5);
  StoreU16(&l[kLabelKeyIdHeaderOffset], 4, le);
  std::memcpy(&l[kLabelKeyIdOffset], "K-01", 4);
  return l;
}

TEST(DecodeLabel, ReadsFieldsInEitherByteOrder) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "little-endian" : "big-endian");
    std::vector<uint8_t> buf = MakeLabel(le);
    const std::vector<uint8_t> before = buf;
    Label l;
    ASSERT_TRUE(DecodeLabel(buf.data(), buf.size(), &l));
    // Decoding must not swap bytes in place in the caller's buffer.
    EXPECT_EQ(buf, before);
    EXPECT_EQ(l.little_endian, le);
    EXPECT_EQ(l.volume_count, 1);
    EXPECT_EQ(l.flags, 0x0801);
    EXPECT_TRUE(l.encrypted);
    EXPECT_EQ(l.size_index, 3u);
    EXPECT_EQ(l.block_size, 16384u);
    EXPECT_EQ(l.num_maps, 2u);
    EXPECT_EQ(l.last_block, 0x12345u);
    EXPECT_FALSE(l.dir_name_wide);
    EXPECT_EQ(std::string(l.dir_name.begin(), l.dir_name.begin() + l.dir_name_bytes), "/db1/");
    EXPECT_TRUE(l.KeyIdLengthValid());
    EXPECT_EQ(std::string(l.key_id.begin(), l.key_id.begin() + l.key_id_len), "K-01");
  }
}

TEST(DecodeLabel, ByteOrderFollowsByte1026Only) {
  std::vector<uint8_t> buf(kLabelDataSize, 0xFF);
  Label l;
  // Byte 1027 is still 0xFF here, so the pair is no valid 1 in either order, yet big-endian is
  // chosen.
  buf[1026] = 0;
  ASSERT_TRUE(DecodeLabel(buf.data(), buf.size(), &l));
  EXPECT_FALSE(l.little_endian);
  buf[1026] = 1;
  buf[1027] = 0;
  ASSERT_TRUE(DecodeLabel(buf.data(), buf.size(), &l));
  EXPECT_TRUE(l.little_endian);
}

TEST(DecodeLabel, WideDirectoryNameAndOddFields) {
  std::vector<uint8_t> buf = MakeLabel(true);
  // The low byte counts characters and the high byte marks them wide: 3 characters, hence 6 bytes.
  StoreU16(&buf[kLabelDirNameLengthOffset], 0x0103, true);
  StoreU32(&buf[kLabelSizeIndexOffset], 9, true);
  // The length is cut to the array's size, so key_id_len alone looks fine; only KeyIdLengthValid
  // tells that the stored one was out of range.
  StoreU16(&buf[kLabelKeyIdHeaderOffset], 0x8000 | 200, true);
  Label l;
  ASSERT_TRUE(DecodeLabel(buf.data(), buf.size(), &l));
  EXPECT_TRUE(l.dir_name_wide);
  EXPECT_EQ(l.dir_name_chars, 3u);
  EXPECT_EQ(l.dir_name_bytes, 6u);
  EXPECT_EQ(l.block_size, 0u);  // no table row
  EXPECT_FALSE(l.KeyIdLengthValid());
  EXPECT_EQ(l.key_id_len, kMaxKeyIdLength);  // copy stays within its array
}

TEST(DecodeLabel, RefusesShortBuffer) {
  std::vector<uint8_t> buf(kLabelDataSize - 1, 1);
  Label l;
  // A marker value: a refused decode must leave it in place.
  l.size_index = 77;
  EXPECT_FALSE(DecodeLabel(buf.data(), buf.size(), &l));
  EXPECT_EQ(l.size_index, 77u);
}

}  // namespace
}  // namespace dbformat
