// A write that fails part-way (the file size capped in the middle of a
// block): the run ends with status 1 naming the block where the write
// stopped, no block is left half in one order and half in the other, and
// the blocks converted before it are on disk.
#include <algorithm>
#include <memory>
#include <string>

#include "dbgen.h"
#include "orderflip_run.h"

namespace orderflip_test {
namespace {

using dbgen::BlockKind;
using dbgen::ByteOrder;

class WriteFailure : public ScratchDir {
 protected:
  // How block `b` of `file` stands: wholly old, wholly new, or neither.
  enum State { kOld, kNew, kMixed };
  State StateOf(const std::string& file, uint32_t b) {
    const auto got = ReadBlock(file, b, db_->block_size());
    if (got == db_->StoredBlock(b, Source(ByteOrder::kLittle))) return kOld;
    if (got == db_->StoredBlock(b, Converted(ByteOrder::kBig))) return kNew;
    return kMixed;
  }
  // Plans a little-endian database and writes it; returns its path.
  std::string Generate(uint32_t blocks, uint64_t seed) {
    dbgen::Options o;
    o.blocks = blocks;
    o.seed = seed;
    db_ = std::make_unique<dbgen::Database>(o);
    const std::string file = Path("db");
    std::string error;
    EXPECT_TRUE(db_->WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
    return file;
  }
  std::unique_ptr<dbgen::Database> db_;
};

TEST_F(WriteFailure, BlockLoopWriteStopsInsideABlock) {
  const std::string file = Generate(1400, 12);
  const uint32_t bs = db_->block_size();
  // A block the loop rewrites, past every big string block (one that a
  // later block refers to is rewritten on its own) and far enough in that
  // the file is written in several windows.
  uint32_t stop = 1000;
  for (uint32_t big : db_->big_strings()) stop = std::max(stop, big + 1);
  while (!db_->Converted(stop) || db_->Kind(stop) == BlockKind::kBigString) ++stop;
  ASSERT_LT(stop, db_->last_block());
  const uint64_t limit = uint64_t{stop - 1} * bs + bs / 2;
  Result r = RunOrderflip({"-b", file}, "", limit);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\r\nError writing block " + std::to_string(stop) + ". "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Done"), std::string::npos);
  for (uint32_t b = 1; b <= db_->last_block(); ++b) {
    SCOPED_TRACE(b);
    const State s = StateOf(file, b);
    ASSERT_NE(s, kMixed) << dbgen::BlockKindName(db_->Kind(b));
    if (b < stop && db_->Converted(b)) {
      EXPECT_EQ(s, kNew) << "converted before the failure";
    }
    if (b > stop) {
      EXPECT_EQ(s, kOld);
    }
  }
  EXPECT_EQ(StateOf(file, stop), kOld);
}

TEST_F(WriteFailure, BigStringWriteStopsInsideTheBlock) {
  // The cap holds for the progress record too, which grows with what is
  // written: the database is large enough for the record to stay below it.
  const std::string file = Generate(2000, 3);
  const uint32_t bs = db_->block_size();
  ASSERT_FALSE(db_->big_strings().empty());
  const uint32_t big = db_->big_strings().back();
  Result r = RunOrderflip({"-b", file}, "", uint64_t{big - 1} * bs + bs / 2);
  EXPECT_EQ(r.status, 1);
  // Converted with the blocks around it, or on its own when a later block
  // refers to it: either way the write that stopped names it.
  EXPECT_TRUE(r.out.find("\r\nCvBigUni failed to write block #" + std::to_string(big) + ". ") !=
                  std::string::npos ||
              r.out.find("\r\nError writing block " + std::to_string(big) + ". ") !=
                  std::string::npos)
      << r.out;
  uint32_t converted = 0;
  for (uint32_t b = 1; b <= db_->last_block(); ++b) {
    SCOPED_TRACE(b);
    const State s = StateOf(file, b);
    ASSERT_NE(s, kMixed) << dbgen::BlockKindName(db_->Kind(b));
    if (b > 1 && s == kNew &&
        db_->StoredBlock(b, Source(ByteOrder::kLittle)) !=
            db_->StoredBlock(b, Converted(ByteOrder::kBig)))
      ++converted;
  }
  EXPECT_EQ(StateOf(file, big), kOld);
  // The blocks converted before the failure left the write buffer.
  EXPECT_GT(converted, 0u);
}

}  // namespace
}  // namespace orderflip_test
