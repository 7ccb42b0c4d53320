// Converting generated databases: the result must be exactly the
// generator's independent rendering in the other byte order, block for
// block, with free blocks untouched.
#include <sys/stat.h>

#include "byte_order.h"
#include "dbgen.h"
#include "orderflip_run.h"

namespace orderflip_test {
namespace {

using dbgen::BlockKind;
using dbgen::ByteOrder;

class Conversion : public ScratchDir {};

struct Shape {
  uint32_t index;
  uint32_t blocks;
  uint64_t seed;
  bool wide_dir;
  bool all_in_use;
};

// Each shape also through the builds with a window of a few blocks (with
// threads, and on one thread), whose output must be the same bytes.
TEST_F(Conversion, LittleToBigAndBackForEveryBlockSize) {
  const Shape shapes[] = {
      {1, 300, 11, false, false}, {2, 200, 12, true, false}, {3, 120, 13, false, true},
      {4, 80, 14, true, false},   {5, 48, 15, false, false},
  };
  for (const char* program : {ORDERFLIP_BINARY, ORDERFLIP_NARROW_BINARY, ORDERFLIP_SERIAL_BINARY}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << program << " index " << s.index);
      dbgen::Options o;
      o.size_index = s.index;
      o.blocks = s.blocks;
      o.seed = s.seed;
      o.wide_dir_name = s.wide_dir;
      o.first_range_all_in_use = s.all_in_use;
      dbgen::Database db(o);
      const std::string file = Path("db" + std::to_string(s.index));
      std::string error;
      ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;

      Result r = RunOrderflip({"-b", file}, "", 0, program);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("The mirror info block has been converted from version 1 to version "
                           "2.\r\n"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kBig)));

      // Back again: the same bytes but for the markers; the mirror block
      // keeps the version step of its first conversion.
      r = RunOrderflip({"-little", file}, "", 0, program);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("mirror info"), std::string::npos) << r.out;
      EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kLittle)));
    }
  }
}

TEST_F(Conversion, BigEndianSourceInToggleFormGetsOnlyTheVersionStep) {
  dbgen::Options o;
  o.size_index = 2;
  o.blocks = 150;
  o.seed = 21;
  dbgen::Database db(o);
  const std::string file = Path("be");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kBig), &error)) << error;
  Result r = RunOrderflip({file, "BIG"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("This database is big-endian.\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("The 'mibver' of mirror info block has been updated from version 1 to "
                       "version 2.\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" to little-endian\r\n"), std::string::npos);
  EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kLittle)));
  // Toggle again with the word little: back to big-endian.
  r = RunOrderflip({file, "Little"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kBig)));
}

TEST_F(Conversion, ReportsWithExactTexts) {
  dbgen::Options o;
  o.blocks = 40;
  dbgen::Database db(o);
  const std::string file = Path("small");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
  Result r = RunOrderflip({"-B", file, "ignored-second-file"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "This database is little-endian.\r\n"
            "This database has a block size of 4096 Bytes.\r\n"
            "\r\nThis database has 1 map.\r\nThe last block is 40.\r\n"
            "\r\nOriginal manager directory is /srv/quarn/gen/\r\n"
            "The mirror info block has been converted from version 1 to version 2.\r\n"
            "\r\nDone converting " +
                file + " to big-endian\r\n");
  EXPECT_EQ(r.err, "");
}

// Several map ranges: the map of range 1 follows the range's first block and
// is read ahead; the maps of ranges 2 and 3 stand before their ranges and
// come from the queue. Most of each range is a free hole, so the file stays
// sparse.
TEST_F(Conversion, SeveralMapRangesUseReadAheadAndQueue) {
  dbgen::Options o;
  o.size_index = 1;
  o.blocks = 110000;
  o.dense_per_range = 150;
  o.seed = 31;
  dbgen::Database db(o);
  const std::string file = Path("ranges");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;

  Result r = RunOrderflip({"-b", file});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("This database has 4 maps.\r\nThe last block is 110000.\r\n"),
            std::string::npos);
  // Progress every 1000 blocks; a zero percentage prints no digits.
  EXPECT_NE(r.out.find("\r1000 blocks (%)     \r2000 blocks (1%)     "), std::string::npos);
  EXPECT_NE(r.out.find("\r110000 blocks (100%)     \r\nDone converting"), std::string::npos);
  EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kBig)));

  r = RunOrderflip({"-l", file});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kLittle)));
  // No hole was written: the file is still sparse.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 8 << 20);
}

// ---- Damaged blocks --------------------------------------------------------

struct Node {
  size_t pos;
  uint32_t word;
  size_t kind_pos;  // for nodes with bit 31
  size_t end;
};

std::vector<Node> DataNodes(const std::vector<uint8_t>& b) {
  std::vector<Node> nodes;
  const size_t end = 28 + dbformat::LoadU32(b.data(), true);
  for (size_t pos = 28; pos < end;) {
    uint32_t w = dbformat::LoadU32(&b[pos], true);
    uint32_t len = w & 0x1FFC, key = (w >> 22) & 0x1FF, pad = w & 3;
    nodes.push_back({pos, w, pos + 4 + key + pad, pos + len});
    pos += len;
  }
  return nodes;
}

const Node* FindValueNode(const std::vector<Node>& nodes, const std::vector<uint8_t>& b,
                          uint8_t kind) {
  for (const Node& n : nodes) {
    if ((n.word & 0x80000000u) && b[n.kind_pos] == kind && n.end - n.kind_pos >= 9) return &n;
  }
  return nullptr;
}

TEST_F(Conversion, DamagedBlocksAreReportedAndTheRunGoesOn) {
  dbgen::Options o;
  o.blocks = 300;
  o.seed = 41;
  dbgen::Database db(o);
  const std::string file = Path("damaged");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
  // Data blocks without big string references, so that a walk that stops
  // early leaves no big string block unconverted.
  std::vector<uint32_t> data;
  for (uint32_t blk : db.BlocksOfKind(BlockKind::kData)) {
    auto b = db.PlainBlock(blk, Source(ByteOrder::kLittle));
    bool refs = false;
    for (const Node& n : DataNodes(b)) {
      refs |= (n.word & 0x80000000u) && b[n.kind_pos] >= 4 && b[n.kind_pos] <= 6;
    }
    if (!refs) data.push_back(blk);
  }
  ASSERT_GE(data.size(), 5u);
  const uint32_t last = db.last_block();
  std::vector<uint32_t> damaged;
  std::vector<std::string> expected;
  auto patch = [&](uint32_t blk, const std::vector<uint8_t>& content) {
    WriteBlock(file, blk, content);
    damaged.push_back(blk);
  };

  // A zero node word in the second node.
  {
    const uint32_t blk = data[1];
    auto b = db.PlainBlock(blk, Source(ByteOrder::kLittle));
    auto nodes = DataNodes(b);
    dbformat::StoreU32(&b[nodes[1].pos], 0, true);
    patch(blk, b);
    expected.push_back("\r\nIn Data block #" + std::to_string(blk) + ", node #2 at offset " +
                       std::to_string(nodes[1].pos) + " is zero length.\r\n");
  }
  // A data length that puts the node area past the block.
  const uint32_t bad_len_block = data[2];
  {
    auto b = db.PlainBlock(bad_len_block, Source(ByteOrder::kLittle));
    dbformat::StoreU32(b.data(), 4069, true);
    patch(bad_len_block, b);
    expected.push_back("\r\nSkip a bad block, block #" + std::to_string(bad_len_block) +
                       ", bad offset 4069: the block stays little-endian\r\n");
  }
  // An invalid value kind.
  {
    const uint32_t blk = data[3];
    auto b = db.PlainBlock(blk, Source(ByteOrder::kLittle));
    const std::vector<Node> nodes = DataNodes(b);
    const Node* n = FindValueNode(nodes, b, 0);
    ASSERT_NE(n, nullptr);
    b[n->kind_pos] = 9;
    patch(blk, b);
    expected.push_back("\r\nInvalid data type (9) in block #" + std::to_string(blk) + ".\r\n");
  }
  // A big string reference past the last block: a words node turned into
  // a reference node whose block numbers all lie past the end.
  {
    const uint32_t blk = data[4];
    auto b = db.PlainBlock(blk, Source(ByteOrder::kLittle));
    const std::vector<Node> nodes = DataNodes(b);
    const Node* n = FindValueNode(nodes, b, 0);
    ASSERT_NE(n, nullptr);
    b[n->kind_pos] = 4;
    uint32_t beyond = last + 5;
    for (size_t q = n->kind_pos + 5; q + 4 <= n->end; q += 4) {
      dbformat::StoreU32(&b[q], beyond++, true);
    }
    patch(blk, b);
    const std::string s = std::to_string(last + 5);
    expected.push_back("\r\nBig Unicode Node points to block (" + s +
                       ") that is not in the file.\n\rCvBigUni() failed in block " + s +
                       ". This could be a lost block.");
  }
  // A directory node with bit 31.
  {
    auto b = db.PlainBlock(4, Source(ByteOrder::kLittle));
    b[31] |= 0x80;
    patch(4, b);
    expected.push_back(
        "\r\nIn block #4 (GDIR), at offset 28, a GDATA node is a type 2 record.\r\n");
  }

  const auto before_bad = ReadBlock(file, bad_len_block, db.block_size());
  Result r = RunOrderflip({"-b", file});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& e : expected) {
    EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << r.out;
  }
  EXPECT_NE(r.out.find("Done converting"), std::string::npos);
  EXPECT_EQ(ReadBlock(file, bad_len_block, db.block_size()), before_bad);
  EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kBig), damaged));
}

}  // namespace
}  // namespace orderflip_test
