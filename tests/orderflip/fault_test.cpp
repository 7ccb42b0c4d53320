// orderflip when the storage fails part-way: a write that fails from a
// chosen block on (an I/O error, or a file system that fills up inside a
// block), and a file cut short or replaced while the blocks are converted.
// The run must end with the write or read error and status 1, and every
// block must be either converted or exactly as it was, never half of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dbgen.h"
#include "orderflip_run.h"

namespace orderflip_test {
namespace {

using dbgen::BlockKind;
using dbgen::ByteOrder;

constexpr uint32_t kBlocks = 300;

class Fault : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    dbgen::Options o;
    o.size_index = 2;
    o.blocks = kBlocks;
    o.seed = 41;
    db_ = std::make_unique<dbgen::Database>(o);
    file_ = Path("db");
    std::string error;
    ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    // The interposer compares the path the descriptor names.
    char real[PATH_MAX];
    ASSERT_NE(realpath(file_.c_str(), real), nullptr);
    file_ = real;
  }

  // Runs orderflip -b with writes to the database failing from byte `at`.
  Result RunFailingFrom(off_t at, int error) {
    setenv("LD_PRELOAD", FAIL_WRITE_LIBRARY, 1);
    // A sanitizer runtime wants to come first; the interposer does not
    // disturb it.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("ZAN_FAIL_PATH", file_.c_str(), 1);
    setenv("ZAN_FAIL_AT", std::to_string(at).c_str(), 1);
    setenv("ZAN_FAIL_ERRNO", std::to_string(error).c_str(), 1);
    Result r = RunOrderflip({"-b", file_});
    for (const char* name :
         {"LD_PRELOAD", "ASAN_OPTIONS", "ZAN_FAIL_PATH", "ZAN_FAIL_AT", "ZAN_FAIL_ERRNO"})
      unsetenv(name);
    return r;
  }

  // Each block as converted or as it was; returns the converted ones.
  std::vector<uint32_t> ConvertedBlocks(std::string* unexpected) {
    std::vector<uint32_t> converted;
    const uint32_t bs = db_->block_size();
    for (uint32_t b = 1; b <= kBlocks; ++b) {
      const std::vector<uint8_t> now = ReadBlock(file_, b, bs);
      const bool same_as_source = now == db_->StoredBlock(b, Source(ByteOrder::kLittle));
      const bool same_as_converted = now == db_->StoredBlock(b, Converted(ByteOrder::kBig));
      if (same_as_converted && !same_as_source) converted.push_back(b);
      if (!same_as_converted && !same_as_source)
        *unexpected += " " + std::to_string(b) + "(" + dbgen::BlockKindName(db_->Kind(b)) + ")";
    }
    return converted;
  }

  std::unique_ptr<dbgen::Database> db_;
  std::string file_;
};

TEST_F(Fault, WriteFailingFromABlockOn) {
  const uint32_t bs = 8192;
  struct Case {
    const char* what;
    uint32_t block;   // first block that cannot be written
    uint32_t inside;  // bytes of it that still can
    int error;
  };
  // Past the last big string block only the sequential runs are written;
  // the first block there that is in use is one that is rewritten.
  const std::vector<uint32_t> big = db_->BlocksOfKind(BlockKind::kBigString);
  ASSERT_FALSE(big.empty());
  auto rewritten = [&](uint32_t b) {
    const BlockKind k = db_->Kind(b);
    return k == BlockKind::kData || k == BlockKind::kPointer || k == BlockKind::kDirectory ||
           k == BlockKind::kOther;
  };
  uint32_t late = big.back() + 1;
  while (late <= kBlocks && !rewritten(late)) ++late;
  ASSERT_LE(late, kBlocks);
  const Case cases[] = {
      {"I/O error at a block", 150, 0, EIO},
      {"I/O error past the big string blocks", late, 0, EIO},
      {"file system full inside a block", late, 4096, ENOSPC},
      {"label cannot be written", 1, 0, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    const off_t at = static_cast<off_t>(c.block - 1) * bs + c.inside;
    Result r = RunFailingFrom(at, c.error);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string text = std::strerror(c.error);
    // Converted blocks are queued and written in runs, big string blocks
    // at once when a data block refers to them: whichever write reaches
    // the failing storage first reports it.
    const std::regex message(
        "\r\n(Error writing block [0-9]+\\. |Write of label block failed\\. |"
        "CvBigUni failed to write block #[0-9]+\\. )Error " +
        std::to_string(c.error) + "=\\(" + text + "\\)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, message)) << r.out;
    EXPECT_EQ(r.out.find("Done converting"), std::string::npos) << r.out;

    std::string unexpected;
    const std::vector<uint32_t> converted = ConvertedBlocks(&unexpected);
    EXPECT_EQ(unexpected, "") << "blocks neither converted nor as they were";
    // The blocks are written in order in runs; none past the failing one
    // is converted.
    for (uint32_t b : converted) EXPECT_LT(b, c.block) << BlockKindName(db_->Kind(b));
    std::string list;
    for (uint32_t b : converted) list += " " + std::to_string(b);
    std::printf("%s: %s\n   converted:%s\n", c.what, m.str(0).c_str(), list.c_str());
  }
}

// Big string blocks are written one by one as the data blocks that refer to
// them are converted; one cut short must not stay half converted either.
TEST_F(Fault, FileSystemFullInsideABigStringBlock) {
  const uint32_t bs = 8192;
  // The first big string block written from block 150 on.
  Result r = RunFailingFrom(static_cast<off_t>(149) * bs, EIO);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("CvBigUni failed to write block #([0-9]+)")))
      << r.out;
  const uint32_t block = static_cast<uint32_t>(std::stoul(m[1]));
  ASSERT_EQ(db_->Kind(block), BlockKind::kBigString);

  std::string error;
  ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
  r = RunFailingFrom(static_cast<off_t>(block - 1) * bs + 4096, ENOSPC);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\r\nCvBigUni failed to write block #" + std::to_string(block) +
                       ". Error 28=(No space left on device)"),
            std::string::npos)
      << r.out;
  std::string unexpected;
  const std::vector<uint32_t> converted = ConvertedBlocks(&unexpected);
  EXPECT_EQ(unexpected, "") << "blocks neither converted nor as they were";
  EXPECT_EQ(std::count(converted.begin(), converted.end(), block), 0);
}

}  // namespace
}  // namespace orderflip_test
