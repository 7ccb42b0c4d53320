// The bounds-checked reader: fields in both orders, and every read that
// would pass the end fails without moving.
#include "byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using dbformat::ByteReader;

TEST(ByteReader, FieldsInEitherOrder) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteReader r(bytes, sizeof bytes);
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  // No order has been set yet, so this also fixes little-endian as the default; the later switch
  // affects only the reads after it.
  ASSERT_TRUE(r.U16(&v16));
  EXPECT_EQ(v16, 0x0201);
  r.set_little_endian(false);
  ASSERT_TRUE(r.U32(&v32));
  EXPECT_EQ(v32, 0x03040506u);
  EXPECT_EQ(r.position(), 6u);
  ASSERT_TRUE(r.U64At(1, &v64));
  EXPECT_EQ(v64, 0x0203040506070809ull);
  EXPECT_EQ(r.position(), 6u) << "positioned reads do not move";
  const uint8_t* p = nullptr;
  ASSERT_TRUE(r.Take(3, &p));
  EXPECT_EQ(p, bytes + 6);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, ReadsPastTheEndFailWithoutMoving) {
  const uint8_t bytes[6] = {};
  // Added to 2, this wraps round to 1, which a plain offset + n <= size test would accept. The
  // bounds check must not depend on that sum.
  const size_t huge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* what;
    size_t offset, n;
  } cases[] = {
      {"one byte past", 5, 2},      {"at the end", 6, 1},         {"offset past the end", 7, 0},
      {"wrapping length", 2, huge}, {"wrapping offset", huge, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteReader r(bytes, sizeof bytes);
    EXPECT_FALSE(r.Has(c.offset, c.n));
    const uint8_t* p = nullptr;
    EXPECT_FALSE(r.BytesAt(c.offset, c.n, &p));
    EXPECT_EQ(p, nullptr);
  }
  ByteReader r(bytes, sizeof bytes);
  ASSERT_TRUE(r.Skip(4));
  // Two of the six bytes are left, too few for this read; both the output and the position must
  // stay as they were.
  uint32_t v = 7;
  EXPECT_FALSE(r.U32(&v));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(r.position(), 4u);
  EXPECT_FALSE(r.Skip(3));
  // An empty read exactly at the end is allowed, whereas the case above at offset 7 fails even
  // with length 0.
  EXPECT_TRUE(r.Has(6, 0));
  EXPECT_FALSE(r.Seek(7));
  // A null buffer counts as empty whatever length is passed with it.
  ByteReader empty(nullptr, 100);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
