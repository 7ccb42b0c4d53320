// orderflip -check on real files: whole databases in either order, files
// half converted (the label and the first blocks in the new order, the rest
// in the old one, as an interrupted run leaves them), encrypted ones and one
// whose keyfile holds another key under the right ID. The ranges printed
// must be the ones the files were built with, the exit status 0 only for a
// whole file, and the file's directory must be left exactly as it was.
#include <sstream>

#include "dbgen.h"
#include "keyfile_builder.h"
#include "orderflip_run.h"
#include "pty_session.h"

namespace orderflip_test {
namespace {

using dbgen::BlockKind;
using dbgen::ByteOrder;

// The lines of `out` (CR LF ends) that start with `prefix`, joined with LF.
std::string LinesStarting(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  std::string line, got;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) got += line + "\n";
  }
  return got;
}

const char* Name(ByteOrder o) { return o == ByteOrder::kBig ? "big-endian" : "little-endian"; }

// The range lines a check must print for `db` when blocks up to `cut` are
// in order `now` (the label's) and the rest in the other order. Blocks not
// judged: label, maps (alike in both orders), map areas, free blocks, and
// blocks with an empty node area (alike too).
std::string ExpectedRanges(const dbgen::Database& db, ByteOrder now, uint32_t cut,
                           const std::string& neither = "") {
  const ByteOrder old = now == ByteOrder::kBig ? ByteOrder::kLittle : ByteOrder::kBig;
  std::string out, state;
  uint32_t from = 0, to = 0, count = 0;
  auto flush = [&] {
    if (count != 0) {
      out += "Blocks " + std::to_string(from) + " to " + std::to_string(to) + ": " + state + " (" +
             std::to_string(count) + " judged).\n";
    }
  };
  for (uint32_t b = 2; b <= db.last_block(); ++b) {
    const BlockKind k = db.Kind(b);
    if (k == BlockKind::kMap || k == BlockKind::kMapArea || k == BlockKind::kFreeNoise ||
        k == BlockKind::kFreeHole) {
      continue;
    }
    const std::vector<uint8_t> p = db.PlainBlock(b, Source(ByteOrder::kLittle));
    if (k != BlockKind::kMirror && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) continue;
    const std::string s = !neither.empty() ? neither
                          : b <= cut       ? Name(now)
                                           : std::string(Name(old)) + " (the other order)";
    if (count == 0 || s != state) {
      flush();
      state = s;
      from = b;
      count = 0;
    }
    to = b;
    ++count;
  }
  flush();
  return out;
}

// Writes the file an interrupted conversion from `from` leaves after block
// `cut`: label and blocks up to `cut` converted, the rest as they were.
void WriteHalfConverted(const dbgen::Database& db, const std::string& path, ByteOrder from,
                        uint32_t cut) {
  const ByteOrder to = from == ByteOrder::kBig ? ByteOrder::kLittle : ByteOrder::kBig;
  std::string error;
  ASSERT_TRUE(db.WriteFile(path, Source(from), &error)) << error;
  for (uint32_t b = 1; b <= cut; ++b) {
    if (db.Converted(b)) WriteBlock(path, b, db.StoredBlock(b, Converted(to)));
  }
}

class Check : public ScratchDir {
 protected:
  // Runs orderflip -c; with `keyfile`, answers the key prompts at a
  // pseudo-terminal. Asserts that the directory is unchanged afterwards.
  Result RunCheck(const std::string& file, const std::string& keyfile = "") {
    const std::string before = zan_test::DirectorySnapshot(dir_.path());
    Result r;
    if (keyfile.empty()) {
      r = RunOrderflip({"-check", file});
    } else {
      PtySession s;
      PtySession::Options po;
      po.argv = {ORDERFLIP_BINARY, "-c", file};
      po.capture_stdout = true;
      std::string error;
      EXPECT_TRUE(s.Start(po, &error)) << error;
      EXPECT_TRUE(s.ReadUntil("Keyfile: ")) << s.Output();
      s.Write(keyfile + "\n");
      EXPECT_TRUE(s.ReadUntil("Username: ")) << s.Output();
      s.Write("admin\n");
      EXPECT_TRUE(s.ReadUntil("Password: ")) << s.Output();
      s.Write("s3cret pass\n");
      r.status = s.Wait(60000);
      r.out = s.Stdout();
      r.err = s.Output();
    }
    EXPECT_EQ(zan_test::DirectorySnapshot(dir_.path()), before)
        << "the check changed the directory";
    return r;
  }
};

TEST_F(Check, PlainDatabases) {
  struct Case {
    const char* name;
    ByteOrder source;  // the order the file was written in
    uint32_t cut;      // 0: whole; else converted to the other order up to this block
    uint32_t index;
    uint32_t blocks;
    uint32_t dense;  // non-zero: several map ranges, maps read ahead
    int status;
  };
  const Case cases[] = {
      {"whole little-endian", ByteOrder::kLittle, 0, 1, 200, 0, 0},
      {"whole big-endian 16K", ByteOrder::kBig, 0, 3, 90, 0, 0},
      {"two map ranges", ByteOrder::kLittle, 0, 1, 31000, 100, 0},
      {"half converted to big-endian", ByteOrder::kLittle, 100, 1, 200, 0, 1},
      {"half converted to little-endian 8K", ByteOrder::kBig, 40, 2, 120, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbgen::Options o;
    o.size_index = c.index;
    o.blocks = c.blocks;
    o.dense_per_range = c.dense;
    o.seed = 31 + c.index;
    dbgen::Database db(o);
    const std::string file = Path("QUARN.DAT");
    std::string error;
    ByteOrder label = c.source;
    if (c.cut == 0) {
      ASSERT_TRUE(db.WriteFile(file, Source(c.source), &error)) << error;
    } else {
      WriteHalfConverted(db, file, c.source, c.cut);
      label = c.source == ByteOrder::kBig ? ByteOrder::kLittle : ByteOrder::kBig;
    }
    const Result r = RunCheck(file);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(LinesStarting(r.out, "This database is "),
              std::string("This database is ") + Name(label) + ".\n");
    EXPECT_EQ(LinesStarting(r.out, "Blocks "),
              ExpectedRanges(db, label, c.cut == 0 ? db.last_block() : c.cut));
    const std::string result = LinesStarting(r.out, "Result: ");
    if (c.status == 0) {
      EXPECT_EQ(result, std::string("Result: whole, ") + Name(label) + ".\n");
    } else {
      EXPECT_EQ(result.rfind("Result: mixed: ", 0), 0u) << result;
    }
  }
}

TEST_F(Check, EncryptedDatabases) {
  struct Case {
    const char* name;
    uint32_t cut;
    bool wrong_key;
    int status;
  };
  const Case cases[] = {
      {"whole", 0, false, 0},
      {"half converted", 70, false, 1},
      {"another key under the same ID", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbgen::Options o;
    o.blocks = 140;
    o.seed = 77;
    o.key = Key(32, 5);
    o.key_id = "ORDER-KEY";
    dbgen::Database db(o);
    const std::string file = Path("QUARN.DAT");
    const std::string keyfile = Path("keys");
    std::string error;
    if (c.cut == 0) {
      ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
    } else {
      WriteHalfConverted(db, file, ByteOrder::kLittle, c.cut);
    }
    const zan_test::KeyfileKey key{o.key_id, c.wrong_key ? Key(32, 6) : o.key, "key"};
    ASSERT_TRUE(zan_test::WriteKeyfile(
        keyfile, zan_test::KeyfileV2({key}, {{"admin", "s3cret pass", 40, 32}})));

    const Result r = RunCheck(file, keyfile);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("Database is marked as encrypted."), std::string::npos) << r.out;
    const ByteOrder label = c.cut == 0 ? ByteOrder::kLittle : ByteOrder::kBig;
    if (c.wrong_key) {
      // No map reads as a map: only the map block is judged, and it is
      // none, in either order.
      const std::string neither = "neither order (damaged, or encrypted with another key)";
      EXPECT_EQ(LinesStarting(r.out, "Blocks "), "Blocks 2 to 2: " + neither + " (1 judged).\n");
      EXPECT_EQ(LinesStarting(r.out, "Map block "),
                "Map block 2 is not a map block: the blocks it describes cannot be judged.\n");
      EXPECT_EQ(LinesStarting(r.out, "Result: "), "Result: not whole: 1 blocks " + neither + ".\n");
    } else {
      EXPECT_EQ(LinesStarting(r.out, "Blocks "),
                ExpectedRanges(db, label, c.cut == 0 ? db.last_block() : c.cut));
    }
  }
}

TEST_F(Check, UnreadableFilesAndUsage) {
  Result r = RunCheck(Path("missing"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error opening database file"), std::string::npos) << r.out;

  dbgen::Options o;
  dbgen::Database db(o);
  const std::string file = Path("QUARN.DAT");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
  const std::vector<uint8_t> all = ReadFile(file);
  WriteFileBytes(file, std::vector<uint8_t>(all.begin(), all.begin() + 10 * db.block_size()));
  r = RunCheck(file);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("The check stopped early: the file ends before block 11"), std::string::npos)
      << r.out;

  r = RunOrderflip({"-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("-c[heck]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orderflip_test
