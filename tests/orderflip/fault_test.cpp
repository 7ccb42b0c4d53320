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

  // Runs orderflip -b with `library` preloaded and the variables `env` set.
  Result RunWith(const char* library, const std::vector<std::pair<std::string, std::string>>& env) {
    setenv("LD_PRELOAD", library, 1);
    // A sanitizer runtime wants to come first; the interposer does not
    // disturb it.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    Result r = RunOrderflip({"-b", file_});
    unsetenv("LD_PRELOAD");
    unsetenv("ASAN_OPTIONS");
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    return r;
  }

  // Runs orderflip -b with writes to the database failing from byte `at`
  // (only writes of at most `only_len` bytes when it is not 0).
  Result RunFailingFrom(off_t at, int error, size_t only_len = 0) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"ZAN_FAIL_PATH", file_},
        {"ZAN_FAIL_AT", std::to_string(at)},
        {"ZAN_FAIL_ERRNO", std::to_string(error)}};
    if (only_len != 0) env.push_back({"ZAN_FAIL_LEN", std::to_string(only_len)});
    return RunWith(FAIL_WRITE_LIBRARY, env);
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
  // Past the last big string block only the loop's windows are written;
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
    unlink((file_ + ".progress").c_str());  // kept by the case before
    const off_t at = static_cast<off_t>(c.block - 1) * bs + c.inside;
    Result r = RunFailingFrom(at, c.error);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The progress record stays for -resume or -rollback.
    EXPECT_NE(r.out.find("The progress record " + file_ + ".progress is kept"), std::string::npos)
        << r.out;
    const std::string text = std::strerror(c.error);
    // Converted blocks are written in runs, a big string block that a
    // later block refers to on its own: whichever write reaches the
    // failing storage first reports it.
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

// A big string block that a later block refers to, once its own blocks are
// written, is written on its own; one cut short must not stay half
// converted either.
TEST_F(Fault, FileSystemFullInsideABigStringBlock) {
  const uint32_t bs = 8192;
  // The first big string block written on its own: the only writes of one
  // block (the others write runs of blocks).
  Result r = RunFailingFrom(0, EIO, bs);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("CvBigUni failed to write block #([0-9]+)")))
      << r.out;
  const uint32_t block = static_cast<uint32_t>(std::stoul(m[1]));
  ASSERT_EQ(db_->Kind(block), BlockKind::kBigString);

  std::string error;
  ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
  unlink((file_ + ".progress").c_str());  // kept by the run before
  r = RunFailingFrom(static_cast<off_t>(block - 1) * bs + 4096, ENOSPC, bs);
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

// A read that fails part-way through the file: the run ends with the read
// error and status 1, the blocks converted before it are written whole, the
// progress record is kept, and a resume completes the conversion.
TEST_F(Fault, ReadFailingPartWayThenResumed) {
  const uint32_t bs = db_->block_size();
  const uint32_t failing = 200;  // in the second window of the run
  Result r = RunWith(
      FAIL_WRITE_LIBRARY,
      {{"ZAN_FAIL_PATH", file_}, {"ZAN_FAIL_READ_AT", std::to_string(uint64_t{failing - 1} * bs)}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("#" + std::to_string(failing) + ". Error 5=(Input/output error)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The progress record " + file_ + ".progress is kept"), std::string::npos)
      << r.out;
  std::string unexpected;
  const std::vector<uint32_t> converted = ConvertedBlocks(&unexpected);
  EXPECT_EQ(unexpected, "") << "blocks neither converted nor as they were";
  EXPECT_FALSE(converted.empty());
  EXPECT_TRUE(
      std::all_of(converted.begin(), converted.end(), [&](uint32_t b) { return b < failing; }));

  r = RunOrderflip({"-resume", file_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (uint32_t b = 1; b <= kBlocks; ++b) {
    EXPECT_TRUE(ReadBlock(file_, b, bs) == db_->StoredBlock(b, Converted(ByteOrder::kBig)))
        << "block " << b;
  }
}

// Another process cuts the file short while it is converted: the run ends
// with a message naming the first block past the new end, status 1, and the
// file is never written past that end.
TEST_F(Fault, FileCutShortDuringTheRun) {
  const uint64_t bs = 8192;
  struct Case {
    const char* what;
    uint64_t at;    // the file is cut before the first read or write reaching past this byte
    uint64_t size;  // to this size
    uint32_t past;  // first block past the new end
  };
  const Case cases[] = {
      {"cut to 150 blocks as block 200 is read", 200 * bs, 150 * bs, 151},
      {"cut inside block 40 as block 60 is read", 60 * bs, 39 * bs + 100, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    unlink((file_ + ".progress").c_str());  // left if the case before failed
    Result r = RunWith(FILE_CHANGE_LIBRARY, {{"ZAN_CHANGE_PATH", file_},
                                             {"ZAN_CHANGE_AT", std::to_string(c.at)},
                                             {"ZAN_CHANGE_SIZE", std::to_string(c.size)}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\r\nThe file " + file_ + " was cut short during the conversion: block " +
                         std::to_string(c.past) + " is past its end.\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Error 0="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done converting"), std::string::npos) << r.out;
    struct stat sb;
    ASSERT_EQ(stat(file_.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<uint64_t>(sb.st_size), c.size) << "written past the end";
    // What is left is each block wholly converted or wholly as it was.
    for (uint32_t b = 1; b < c.past; ++b) {
      const std::vector<uint8_t> now = ReadBlock(file_, b, bs);
      if (now.empty()) continue;  // the cut block
      EXPECT_TRUE(now == db_->StoredBlock(b, Source(ByteOrder::kLittle)) ||
                  now == db_->StoredBlock(b, Converted(ByteOrder::kBig)))
          << "block " << b;
    }
  }
}

// Another file is renamed over the database's name after its label was read:
// nothing is written to either file, the run ends with a message and
// status 1.
TEST_F(Fault, FileReplacedUnderTheRun) {
  struct Case {
    const char* what;
    uint64_t at;
    bool after;
  };
  const Case cases[] = {
      {"replaced right after the label is read", 0, true},
      {"replaced as the first blocks are read", 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    const std::string original = Path("original");
    const std::string other = Path("other");
    unlink(original.c_str());
    ASSERT_EQ(link(file_.c_str(), original.c_str()), 0);
    const std::vector<uint8_t> before = ReadFile(file_);
    std::vector<uint8_t> replacement = before;
    replacement[5000] ^= 0xFF;
    WriteFileBytes(other, replacement);
    Result r = RunWith(FILE_CHANGE_LIBRARY, {{"ZAN_CHANGE_PATH", file_},
                                             {"ZAN_CHANGE_AT", std::to_string(c.at)},
                                             {"ZAN_CHANGE_AFTER", c.after ? "1" : "0"},
                                             {"ZAN_CHANGE_WITH", other}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\r\nThe file " + file_ +
                         " was replaced or removed during the conversion: nothing is written to "
                         "it from block 1 on.\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Done converting"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(file_), replacement) << "the file renamed over it was written";
    EXPECT_EQ(ReadFile(original), before) << "the file whose label was read was written";
  }
}

}  // namespace
}  // namespace orderflip_test
