#include "print_notes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sector_print.h"

namespace dbformat {
namespace {

// A sector that differs from `base` while its print is the same. A print
// changes linearly with the bits flipped, so of 33 single-bit changes some
// set cancels out; Gaussian elimination finds it.
std::vector<uint8_t> SamePrintOtherBytes(const std::vector<uint8_t>& base) {
  const uint32_t print = Crc32c(base.data(), base.size());
  struct Row {
    uint32_t delta;
    uint64_t bits;  // which of the 33 changes make it up
  };
  std::vector<Row> rows;
  for (int j = 0; j < 33; ++j) {
    std::vector<uint8_t> flipped = base;
    flipped[static_cast<size_t>(j) * 13] ^= 0x01;
    rows.push_back({Crc32c(flipped.data(), flipped.size()) ^ print, uint64_t{1} << j});
  }
  uint64_t cancelling = 0;
  for (size_t r = 0, bit = 0; bit < 32 && cancelling == 0; ++bit) {
    size_t pivot = r;
    while (pivot < rows.size() && (rows[pivot].delta >> bit & 1) == 0) ++pivot;
    if (pivot == rows.size()) continue;
    std::swap(rows[r], rows[pivot]);
    for (size_t k = 0; k < rows.size(); ++k) {
      if (k != r && (rows[k].delta >> bit & 1) != 0) {
        rows[k].delta ^= rows[r].delta;
        rows[k].bits ^= rows[r].bits;
      }
    }
    ++r;
  }
  for (const Row& row : rows) {
    if (row.delta == 0 && row.bits != 0) cancelling = row.bits;
  }
  std::vector<uint8_t> other = base;
  for (int j = 0; j < 33; ++j) {
    if ((cancelling >> j & 1) != 0) other[static_cast<size_t>(j) * 13] ^= 0x01;
  }
  return other;
}

// Four sectors: changed, the same, changed with the same print, and the
// same but marked to keep whole.
TEST(PrintNotes, SectorsWhosePrintsCannotTellAreKeptWhole) {
  std::vector<uint8_t> before(4 * kPrintSector), after;
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 + 3);
  after = before;
  after[10] ^= 0xFF;
  const std::vector<uint8_t> third(before.begin() + 2 * kPrintSector,
                                   before.begin() + 3 * kPrintSector);
  const std::vector<uint8_t> forged = SamePrintOtherBytes(third);
  ASSERT_NE(forged, third);
  ASSERT_EQ(Crc32c(forged.data(), forged.size()), Crc32c(third.data(), third.size()));
  std::memcpy(after.data() + 2 * kPrintSector, forged.data(), kPrintSector);
  const bool keep_whole[4] = {false, false, false, true};

  std::vector<uint32_t> prints(8);
  SectorPrints(before.data(), before.size(), prints.data());
  SectorPrints(after.data(), after.size(), prints.data() + 4);
  bool kept[4];
  KeptSectors(before.data(), after.data(), before.size(), prints.data(), prints.data() + 4,
              keep_whole, kept);
  EXPECT_FALSE(kept[0]) << "told apart by its prints";
  EXPECT_FALSE(kept[1]) << "unchanged";
  EXPECT_TRUE(kept[2]) << "same print, other bytes";
  EXPECT_FALSE(kept[3]) << "marked, but unchanged";
  // Taken together, printing only the sectors that changed.
  std::vector<uint32_t> after_prints(4);
  bool kept_too[4];
  AfterPrints(before.data(), after.data(), before.size(), prints.data(), keep_whole,
              after_prints.data(), kept_too);
  EXPECT_TRUE(std::equal(after_prints.begin(), after_prints.end(), prints.begin() + 4));
  EXPECT_TRUE(std::equal(kept, kept + 4, kept_too));

  // The chunk is the same whether it decides itself or is told.
  std::vector<uint8_t> decided, told;
  EncodePrintChunk(8192, before.data(), after.data(), before.size(), &decided, nullptr, nullptr,
                   keep_whole);
  EncodePrintChunk(8192, before.data(), after.data(), before.size(), &told, prints.data(),
                   prints.data() + 4, nullptr, nullptr, 0, kept);
  EXPECT_EQ(decided, told);

  PrintChunk chunk;
  size_t used = 0;
  ASSERT_EQ(DecodePrintChunk(told.data(), told.size(), before.size(), &chunk, &used),
            PrintDecode::kOk);
  EXPECT_EQ(chunk.kept_index, std::vector<uint32_t>{2});
  EXPECT_EQ(ClassifySector(chunk, 2, before.data() + 2 * kPrintSector), SectorState::kBefore);
  EXPECT_EQ(ClassifySector(chunk, 2, after.data() + 2 * kPrintSector), SectorState::kAfter);
  EXPECT_EQ(ClassifySector(chunk, 0, after.data()), SectorState::kAfter);
  EXPECT_EQ(ClassifySector(chunk, 1, after.data() + kPrintSector), SectorState::kBefore);
}

// Writes long enough for the changed sectors to be printed eight at a time,
// over more than one piece: every count of changed sectors from none to
// all, at places that vary, gives what printing every sector gives.
TEST(PrintNotes, PrintingOnlyChangedSectorsMatchesPrintingAll) {
  constexpr size_t kSectors = 300;
  std::vector<uint8_t> before(kSectors * kPrintSector);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (uint8_t& b : before) b = static_cast<uint8_t>(next() >> 24);
  std::vector<uint32_t> before_prints(kSectors);
  SectorPrints(before.data(), before.size(), before_prints.data());
  for (size_t every : {0, 1, 2, 3, 7, 9, 300}) {
    SCOPED_TRACE("every " + std::to_string(every) + "th sector unchanged");
    std::vector<uint8_t> after = before;
    bool keep_whole[kSectors];
    for (size_t i = 0; i < kSectors; ++i) {
      if (every == 0 || i % every != 0) after[i * kPrintSector + next() % kPrintSector] ^= 0x5A;
      keep_whole[i] = next() % 5 == 0;
    }
    std::vector<uint32_t> want_prints(kSectors), got_prints(kSectors);
    SectorPrints(after.data(), after.size(), want_prints.data());
    bool want_kept[kSectors], got_kept[kSectors];
    KeptSectors(before.data(), after.data(), before.size(), before_prints.data(),
                want_prints.data(), keep_whole, want_kept);
    AfterPrints(before.data(), after.data(), before.size(), before_prints.data(), keep_whole,
                got_prints.data(), got_kept);
    EXPECT_EQ(got_prints, want_prints);
    EXPECT_TRUE(std::equal(want_kept, want_kept + kSectors, got_kept));
  }
}

}  // namespace
}  // namespace dbformat
