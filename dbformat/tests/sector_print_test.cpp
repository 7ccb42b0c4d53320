// Sector prints: CRC-32C as the standard defines it, on the hardware path
// and the table-driven one alike, continued across calls, and one print per
// sector however many sectors a call gets.
#include "sector_print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dbformat {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

struct Vector {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t crc;
};

std::vector<Vector> KnownVectors() {
  const std::string check = "123456789";
  std::vector<uint8_t> ascending(32);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<uint8_t>(i);
  return {
      {"empty", {}, 0x00000000},
      {"check", std::vector<uint8_t>(check.begin(), check.end()), 0xE3069283},
      {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"ascending", ascending, 0x46DD794E},
  };
}

TEST(SectorPrint, KnownVectors) {
  for (const Vector& v : KnownVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Crc32c(v.bytes.data(), v.bytes.size()), v.crc);
    EXPECT_EQ(Crc32cPortableForTest(v.bytes.data(), v.bytes.size(), 0), v.crc);
  }
}

// A crc carried from one call to the next, on either path, equals the crc
// of the whole.
TEST(SectorPrint, ContinuesAcrossCalls) {
  const std::vector<uint8_t> data = RandomBytes(1000, 1);
  const uint32_t whole = Crc32c(data.data(), data.size());
  for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{512},
                       size_t{999}, size_t{1000}}) {
    SCOPED_TRACE(split);
    const uint8_t* p = data.data();
    const size_t rest = data.size() - split;
    EXPECT_EQ(Crc32c(p + split, rest, Crc32c(p, split)), whole);
    EXPECT_EQ(Crc32cPortableForTest(p + split, rest, Crc32cPortableForTest(p, split, 0)), whole);
    EXPECT_EQ(Crc32c(p + split, rest, Crc32cPortableForTest(p, split, 0)), whole);
  }
}

// Every count from none to nineteen sectors, so that the eight- and
// three-at-a-time loops and each length of their remainders are run, with
// every sector unlike the others; nothing is written past the last print.
TEST(SectorPrint, OnePrintPerSector) {
  constexpr size_t kMost = 19;
  const std::vector<uint8_t> data = RandomBytes(kMost * kPrintSector, 2);
  for (size_t n = 0; n <= kMost; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> out(kMost + 1, 0xDEADBEEF);
    SectorPrints(data.data(), n * kPrintSector, out.data());
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* sector = data.data() + i * kPrintSector;
      EXPECT_EQ(out[i], Crc32c(sector, kPrintSector)) << "sector " << i;
      EXPECT_EQ(out[i], Crc32cPortableForTest(sector, kPrintSector, 0)) << "sector " << i;
    }
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xDEADBEEFu) << "slot " << i;
  }
}

TEST(SectorPrint, PortableMatchesDefaultPath) {
  const std::vector<uint8_t> data = RandomBytes(2000 + 8, 3);
  std::mt19937 gen(4);
  for (int round = 0; round < 300; ++round) {
    const size_t offset = 1 + gen() % 7;
    const size_t len = gen() % 2001;
    const uint32_t start = round % 2 ? static_cast<uint32_t>(gen()) : 0;
    SCOPED_TRACE(::testing::Message() << "offset " << offset << " len " << len << " crc " << start);
    ASSERT_EQ(Crc32c(data.data() + offset, len, start),
              Crc32cPortableForTest(data.data() + offset, len, start));
  }
}

}  // namespace
}  // namespace dbformat
