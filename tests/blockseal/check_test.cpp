// blockseal -check on real files: whole plain and encrypted databases, a
// database half encrypted (plaintext written back over a range of its
// blocks), one encrypted with another key than its keyfile holds, and
// journals likewise. The ranges printed must be the ones the files were
// built with, the exit status 0 only for a whole file, and the file and its
// directory (lock file included) must be left exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "dbgen.h"
#include "journal_builder.h"
#include "keys_fixture.h"
#include "temp_files.h"

namespace blockseal_test {
namespace {

// The lines of `out` that start with `prefix`, joined.
std::string LinesStarting(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  std::string line, got;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) got += line + "\n";
  }
  return got;
}

// Runs a check and asserts that it changed nothing in the file's directory.
RunResult Check(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string before = zan_test::DirectorySnapshot(dir.path());
  RunResult r = RunBlockseal(args);
  EXPECT_EQ(zan_test::DirectorySnapshot(dir.path()), before) << "the check changed the directory";
  return r;
}

// The range lines a check must print: consecutive judged units grouped by
// state. `state_of` gives a unit's state, or "" for a unit not judged.
template <typename StateOf>
std::string ExpectedRanges(const char* unit, uint32_t first, uint32_t last, uint32_t step,
                           StateOf state_of) {
  std::string out, state;
  uint32_t from = 0, to = 0, count = 0;
  auto flush = [&] {
    if (count != 0) {
      out += std::string(unit) + " " + std::to_string(from) + " to " + std::to_string(to) + ": " +
             state + " (" + std::to_string(count) + " judged).\n";
    }
  };
  for (uint32_t u = first; u <= last; u += step) {
    const std::string s = state_of(u);
    if (s.empty()) continue;
    if (count == 0 || s != state) {
      flush();
      state = s;
      from = u;
      count = 0;
    }
    to = u + step - 1;
    ++count;
  }
  flush();
  return out;
}

enum class Built { kPlain, kEncrypted, kHalf, kWrongKey };

struct DbCase {
  const char* name;
  dbgen::ByteOrder order;
  uint32_t size_index;
  Built built;
  uint32_t plain_from, plain_to;  // kHalf: blocks written back in plaintext
  std::string lock;               // content of quarn.lck; empty: none
  int status;
};

TEST(BlocksealCheck, Databases) {
  const std::string enc = "encrypted under key ID " + KeyA().id;
  const std::string neither =
      "well formed neither under key ID " + KeyA().id + " nor as stored (another key, or damaged)";
  const DbCase cases[] = {
      {"plain", dbgen::ByteOrder::kLittle, 1, Built::kPlain, 0, 0, "", 0},
      {"encrypted", dbgen::ByteOrder::kLittle, 1, Built::kEncrypted, 0, 0, "", 0},
      {"encrypted big-endian 8K", dbgen::ByteOrder::kBig, 2, Built::kEncrypted, 0, 0, "", 0},
      // The map, mirror and directory blocks are among the plain ones, so
      // the map must be taken as stored.
      {"half, from the start", dbgen::ByteOrder::kLittle, 1, Built::kHalf, 2, 60, "", 1},
      {"half, in the middle, big-endian", dbgen::ByteOrder::kBig, 2, Built::kHalf, 40, 90, "", 1},
      {"wrong key", dbgen::ByteOrder::kLittle, 1, Built::kWrongKey, 0, 0, "", 1},
      {"locked by the server", dbgen::ByteOrder::kLittle, 1, Built::kEncrypted, 0, 0, "x", 0},
      {"left by blockseal", dbgen::ByteOrder::kLittle, 1, Built::kHalf, 2, 30, "\tblockseal", 1},
  };
  for (const DbCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dbgen::Options o;
    o.size_index = c.size_index;
    o.blocks = 120;
    o.seed = 21;
    dbgen::Database plain_gen(o);
    if (c.built != Built::kPlain) {
      o.key = c.built == Built::kWrongKey ? KeyB().key : KeyA().key;
      o.key_id = KeyA().id;
    }
    dbgen::Database gen(o);
    const std::string db = (dir / "QUARN.DAT");
    std::string error;
    ASSERT_TRUE(gen.WriteFile(db, {c.order}, &error)) << error;
    const size_t bs = gen.block_size();
    if (c.built == Built::kHalf) {
      std::string file = ReadFile(db);
      for (uint32_t b = c.plain_from; b <= c.plain_to; ++b) {
        const std::vector<uint8_t> p = plain_gen.StoredBlock(b, {c.order});
        file.replace((b - 1) * bs, bs, reinterpret_cast<const char*>(p.data()), bs);
      }
      WriteFile(db, file);
    }
    if (!c.lock.empty()) WriteFile((dir / "quarn.lck"), c.lock);
    const std::string keyfile = WriteKeyfileV2(dir, "a.key", {KeyA()});

    RunResult r = Check(dir, Args({{"-check", db}, InKey(keyfile)}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::string file = ReadFile(db);
    auto state_of = [&](uint32_t b) -> std::string {
      const dbgen::BlockKind k = gen.Kind(b);
      if (k == dbgen::BlockKind::kMapArea || k == dbgen::BlockKind::kFreeNoise ||
          k == dbgen::BlockKind::kFreeHole) {
        return "";
      }
      if (file.compare((b - 1) * bs, bs, std::string(bs, '\0')) == 0) return "";
      switch (c.built) {
        case Built::kPlain:
          return "not encrypted";
        case Built::kWrongKey:
          // No map can be read, so only the map blocks are judged.
          return k == dbgen::BlockKind::kMap ? neither : "";
        case Built::kHalf:
          if (b >= c.plain_from && b <= c.plain_to) return "not encrypted";
          return enc;
        case Built::kEncrypted:
          return enc;
      }
      return "";
    };
    EXPECT_EQ(LinesStarting(r.out, "Blocks "),
              ExpectedRanges("Blocks", 2, gen.last_block(), 1, state_of));
    const std::string result = LinesStarting(r.out, "Result: ");
    switch (c.built) {
      case Built::kPlain:
        EXPECT_EQ(result, "Result: whole, not encrypted.\n");
        break;
      case Built::kEncrypted:
        EXPECT_EQ(result, "Result: whole, " + enc + ".\n");
        break;
      case Built::kHalf:
        EXPECT_EQ(result.rfind("Result: mixed: ", 0), 0u) << result;
        break;
      case Built::kWrongKey:
        EXPECT_EQ(result.rfind("Result: not whole: ", 0), 0u) << result;
        EXPECT_NE(result.find(neither), std::string::npos) << result;
        EXPECT_EQ(LinesStarting(r.out, "Map block "),
                  "Map block 2 is not a map block under the key nor as stored: the blocks it "
                  "describes cannot be judged.\n");
        break;
    }
    const std::string warning = LinesStarting(r.out, "Warning: ");
    if (c.lock.empty()) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(c.lock[0] == '\t' ? "is locked by blockseal" : "is locked by Quarn"),
                std::string::npos)
          << warning;
    }
  }
}

// An encrypted database is checked only with its input key; a plain one
// needs none.
TEST(BlocksealCheck, KeyRequirementsAndUnreadableFiles) {
  TempDir dir;
  dbgen::Options o;
  o.key = KeyA().key;
  o.key_id = KeyA().id;
  dbgen::Database gen(o);
  const std::string db = (dir / "QUARN.DAT");
  std::string error;
  ASSERT_TRUE(gen.WriteFile(db, {dbgen::ByteOrder::kLittle}, &error)) << error;
  const std::string other = WriteKeyfileV2(dir, "b.key", {KeyB()});

  RunResult r = Check(dir, {"-check", db});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("-inkeyfile <arg> must be specified to check an encrypted database."),
            std::string::npos)
      << r.out;

  r = Check(dir, Args({{"-check", db}, InKey(other)}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error processing keyfile " + other + "."), std::string::npos) << r.err;

  r = Check(dir, {"-check", (dir / "missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error opening"), std::string::npos) << r.err;

  // A file shorter than its label says is not whole.
  const std::string cut = (dir / "cut.dat");
  WriteFile(cut, ReadFile(db).substr(0, 20 * gen.block_size()));
  r = Check(dir, Args({{"-check", cut}, InKey(WriteKeyfileV2(dir, "a.key", {KeyA()}))}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("The check stopped early: the file ends before block 21"), std::string::npos)
      << r.out;
}

struct JrnCase {
  const char* name;
  bool little_endian;
  Built built;
  uint32_t plain_block;  // kHalf: the data block written back in plaintext
  int status;
};

TEST(BlocksealCheck, Journals) {
  const std::string enc = "encrypted under key ID " + KeyA().id;
  const JrnCase cases[] = {
      {"plain", true, Built::kPlain, 0, 0},
      {"encrypted", true, Built::kEncrypted, 0, 0},
      {"encrypted big-endian", false, Built::kEncrypted, 0, 0},
      {"half", true, Built::kHalf, 2, 1},
      {"wrong key", false, Built::kWrongKey, 0, 1},
  };
  for (const JrnCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    JournalLayout layout;
    layout.little_endian = c.little_endian;
    layout.data_blocks = 3;
    layout.partial_tail = 5000;
    const std::string original = MakeJournal(layout);
    const std::string jrn = (dir / "journal.jrn");
    WriteFile(jrn, original);
    // The wrong key carries the right ID, so the keyfile dialogue accepts it.
    const KeyfileKey wrong{KeyA().id, KeyB().key, "same ID, other key", ""};
    const std::string encrypt_with =
        WriteKeyfileV2(dir, "enc.key", {c.built == Built::kWrongKey ? wrong : KeyA()});
    const std::string keyfile = WriteKeyfileV2(dir, "a.key", {KeyA()});
    if (c.built != Built::kPlain) {
      RunResult r = RunBlockseal(Args({{"-jrnfile", jrn}, OutKey(encrypt_with)}));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (c.built == Built::kHalf) {
      std::string file = ReadFile(jrn);
      file.replace(c.plain_block * kJrnBlock, kJrnBlock,
                   original.substr(c.plain_block * kJrnBlock, kJrnBlock));
      WriteFile(jrn, file);
    }

    RunResult r = Check(dir, Args({{"-check", jrn}, InKey(keyfile)}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto state_of = [&](uint32_t sub) -> std::string {
      switch (c.built) {
        case Built::kPlain:
          return "not encrypted";
        case Built::kWrongKey:
          return "random under key ID " + KeyA().id + " and as stored (another key)";
        case Built::kHalf:
          return sub / 32 == c.plain_block ? "not encrypted" : enc;
        case Built::kEncrypted:
          return enc;
      }
      return "";
    };
    EXPECT_EQ(LinesStarting(r.out, "Sub-blocks "),
              ExpectedRanges("Sub-blocks", 32, 127, 1, state_of));
    EXPECT_EQ(LinesStarting(r.out, "Result: whole").empty(), c.status != 0) << r.out;
  }
}

}  // namespace
}  // namespace blockseal_test
