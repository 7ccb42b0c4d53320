// Running the real orderflip over files in a scratch directory, and
// comparing a converted file with the generator's expected rendering.
#ifndef ZAN_TESTS_ORDERFLIP_ORDERFLIP_RUN_H_
#define ZAN_TESTS_ORDERFLIP_ORDERFLIP_RUN_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbgen.h"
#include "temp_files.h"

namespace orderflip_test {

struct Result {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error
  long max_rss_kb = 0;  // the most memory it held (resident, KiB)
};

// Runs orderflip with `args`, standard input from `input` (empty: nothing
// to read), its files limited to `file_size_limit` bytes when not 0 (writes
// past it fail with EFBIG).
// `program`, when given, is a test build of orderflip to run instead.
Result RunOrderflip(const std::vector<std::string>& args, const std::string& input = "",
                    uint64_t file_size_limit = 0, const std::string& program = "");

// A scratch directory removed with its files at the end of the test.
class ScratchDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  zan_test::TempDir dir_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> ReadBlock(const std::string& path, uint32_t block, uint32_t block_size);
void WriteBlock(const std::string& path, uint32_t block, const std::vector<uint8_t>& data);

// Compares every block of `path` with db.StoredBlock(block, ro) except the
// blocks in `skip`; reports the first few differing blocks with their kinds.
::testing::AssertionResult MatchesRendering(const std::string& path, const dbgen::Database& db,
                                            const dbgen::RenderOptions& ro,
                                            const std::vector<uint32_t>& skip = {});

// The renderings a conversion must produce: from little-endian to big-endian
// (markers 0xAA) and back (0xBB); the mirror block is at version 2 after
// any conversion.
inline dbgen::RenderOptions Source(dbgen::ByteOrder order) {
  return {order, dbgen::kMarkerNever, 1};
}
inline dbgen::RenderOptions Converted(dbgen::ByteOrder to) {
  return {to, to == dbgen::ByteOrder::kBig ? dbgen::kMarkerBig : dbgen::kMarkerLittle, 2};
}

// A database key of `len` bytes that differs with `seed`.
inline std::vector<uint8_t> Key(size_t len, uint8_t seed) {
  std::vector<uint8_t> k(len);
  for (size_t i = 0; i < len; ++i) k[i] = static_cast<uint8_t>(seed + 13 * i);
  return k;
}

}  // namespace orderflip_test

#endif  // ZAN_TESTS_ORDERFLIP_ORDERFLIP_RUN_H_
