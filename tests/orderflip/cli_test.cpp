// Command line, label checks and refusals: exact texts, exit status 1, and
// the file left as it was.
#include "byte_order.h"
#include "dbgen.h"
#include "label.h"
#include "orderflip_run.h"

namespace orderflip_test {
namespace {

using dbgen::ByteOrder;

// Compared whole with the program's output, so each CR LF, tab and space in it counts.
const char kUsage[] =
    "\r\nUsage:  orderflip [-option] file1 [file2 ... file8]\r\n"
    "\r\n\t-option = -b[ig], -l[ittle], -r[eport], or -c[heck]\r\n"
    "\r\n\tor: orderflip -resume file, or orderflip -rollback file\r\n";

class Cli : public ScratchDir {
 protected:
  // The block count and seed are fixed, so each call with the same order describes the same
  // database; tests below rely on its last block being 40 and its blocks being 4096 bytes. A
  // failed write is recorded with EXPECT, since ASSERT can't be used in a function that returns a
  // value, and the test then runs on.
  std::string MakeDb(const std::string& name, ByteOrder order) {
    dbgen::Options o;
    o.blocks = 40;
    o.seed = 5;
    dbgen::Database db(o);
    std::string error;
    const std::string file = Path(name);
    EXPECT_TRUE(db.WriteFile(file, Source(order), &error)) << error;
    return file;
  }
};

TEST_F(Cli, UsageLines) {
  // In turn: no arguments, a lone word, an unknown option with a file, a known option without its
  // file, and a bare dash.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"?"}, {"-x", "file"}, {"-b"}, {"-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Result r = RunOrderflip(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST_F(Cli, RefusalsLeaveTheFileUnchanged) {
  // Both files serve all the rows below, which works because no row may change them.
  const std::string le = MakeDb("le", ByteOrder::kLittle);
  const std::string be = MakeDb("be", ByteOrder::kBig);
  const std::string head_le =
      "This database is little-endian.\r\nThis database has a block size of 4096 Bytes.\r\n";
  const std::string head_be =
      "This database is big-endian.\r\nThis database has a block size of 4096 Bytes.\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An option names the order to convert to, while a word after the file names the order it has
  // now. So "-b" on a big-endian file has nothing to do, but "BIG" on a little-endian file is a
  // contradiction. The report rows expect status 1 as well, though they print only the header
  // lines.
  const Case cases[] = {
      {{"-l", le}, "This database is already little-endian and does not require conversion.\r\n"},
      {{"-Little", le},
       "This database is already little-endian and does not require conversion.\r\n"},
      {{"-b", be}, "This database is already big-endian and does not require conversion.\r\n"},
      {{le, "BIG"}, "This is a little-endian database but you have specified big-endian\r\n"},
      {{be, "little"}, "This is a big-endian database but you have specified little-endian\r\n"},
      {{"-r", le}, head_le},
      {{"-report", be}, head_be},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The file is the second argument after an option and the first before a word; a row that
    // names le in neither place uses be.
    const auto before = ReadFile(c.args[0] == le || c.args[1] == le ? le : be);
    Result r = RunOrderflip(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(ReadFile(c.args[0] == le || c.args[1] == le ? le : be), before);
  }
}

TEST_F(Cli, UnsupportedLabels) {
  struct Case {
    const char* what;
    size_t offset;
    int width;
    uint32_t value;
    std::string out;
  };
  // Index 0 and index 6 lie on either side of 1 to 5, the indexes the conversion tests cover. The
  // last text repeats the index found, so it also shows that the field was read in the file's own
  // byte order.
  const Case cases[] = {
      {"2 KB", dbformat::kLabelSizeIndexOffset, 4, 0,
       "This is a 2k database and is no longer supported by orderflip\r\n"},
      {"multivolume", dbformat::kLabelVolumeCountOffset, 2, 2,
       "This is a multivolume database and is no longer supported by orderflip\r\n"},
      {"index 6", dbformat::kLabelSizeIndexOffset, 4, 6,
       "This database has an unknown block size index (6) and is not supported by "
       "orderflip\r\n"},
  };
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Made anew for each case, so that one case's patch doesn't reach the next.
      const std::string file = MakeDb("label", order);
      auto label = ReadBlock(file, 1, 4096);
      const bool le = order == ByteOrder::kLittle;
      // The store must match the field's width: 2 stored as four big-endian bytes is 00 00 00 02,
      // which would leave 0 in a two-byte field and overwrite the two bytes after it.
      if (c.width == 2) {
        dbformat::StoreU16(&label[c.offset], static_cast<uint16_t>(c.value), le);
      } else {
        dbformat::StoreU32(&label[c.offset], c.value, le);
      }
      WriteBlock(file, 1, label);
      const auto before = ReadFile(file);
      Result r = RunOrderflip({"-r", file});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      // Without an option the program would convert to the other order; it must stop at the label
      // with the same text as the report does. The comparison with the earlier bytes covers both
      // runs.
      r = RunOrderflip({file});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(ReadFile(file), before);
    }
  }
}

TEST_F(Cli, FileProblems) {
  Result r = RunOrderflip({"-b", Path("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error opening database file " + Path("missing") +
                       " for reading. Error 2=(No such file or directory)\r\n");

  // Shorter than a label.
  WriteFileBytes(Path("short"), std::vector<uint8_t>(1000, 1));
  r = RunOrderflip({"-b", Path("short")});
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 matches only at the start, so this pins the beginning of the message and
  // leaves the rest open.
  EXPECT_EQ(r.out.rfind("\r\nerror reading map block of database file. ", 0), 0u) << r.out;

  // A label claiming more blocks than the file holds: refused before any
  // block (the label included) is written.
  const std::string file = MakeDb("truncated", ByteOrder::kLittle);
  auto label = ReadBlock(file, 1, 4096);
  // One more than the 40 blocks the file was made with, the smallest claim that is too large.
  dbformat::StoreU32(&label[dbformat::kLabelLastBlockOffset], 41, true);
  WriteBlock(file, 1, label);
  const auto before = ReadFile(file);
  r = RunOrderflip({"-b", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\r\nThe file " + file + " holds fewer blocks than its last block 41.\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(file), before);
}

TEST_F(Cli, LabelFieldsRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    uint32_t last_block;
    uint16_t flags_or;
    uint16_t key_id_header;
    std::string tail;  // end of standard output
  };
  // Last block 40 is the generated value, so the encrypted rows differ from a good label only in
  // the flag and the key ID length.
  const Case cases[] = {
      {"no blocks", 0, 0, 0, "\r\nError reading label block. "},
      {"encrypted, key ID length 0", 40, 0x0800, 0,
       "Database is marked as encrypted.Illegal database encryption key ID length in label "
       "block:0\n"},
      {"encrypted, key ID length 64", 40, 0x0800, 64,
       "Database is marked as encrypted.Illegal database encryption key ID length in label "
       "block:64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = MakeDb("fields", ByteOrder::kBig);
    auto label = ReadBlock(file, 1, 4096);
    dbformat::StoreU32(&label[dbformat::kLabelLastBlockOffset], c.last_block, false);
    // The file is big-endian, so the high byte of the flags comes first: 0x0800 >> 8 gives 0x08
    // for the byte at the field's own offset. ORing keeps the flags already set there, and 0
    // changes nothing.
    label[dbformat::kLabelFlagsOffset] |= static_cast<uint8_t>(c.flags_or >> 8);
    dbformat::StoreU16(&label[dbformat::kLabelKeyIdHeaderOffset], c.key_id_header, false);
    WriteBlock(file, 1, label);
    const auto before = ReadFile(file);
    Result r = RunOrderflip({"-l", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.tail), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_EQ(ReadFile(file), before);
  }
}

// A 16-bit string that names more characters than its slot holds would be
// reversed across the fields after it (the key ID header after the counted
// string): the label is damaged and refused before any write. One that
// just fits is converted.
TEST_F(Cli, OverlongLabelStringsRefusedBeforeAnyWrite) {
  struct Case {
    size_t offset;  // the string's length field
    uint16_t field;
    const char* refusal;  // empty: converted
  };
  // Each pair is the longest string that fits and one character more. The count is in the low
  // byte: 0x0100 | 130 is reported as 130. With a two-byte length and two-byte characters, 129
  // characters from 1532 end at 1532 + 2 + 258 = 1792, where the counted string starts, and 63
  // from there end at 1792 + 2 + 126 = 1920, the key ID's length.
  const Case cases[] = {
      {1792, 0x8000 | 63, ""},
      {1792, 0x8000 | 64,
       "\r\nThe label block is damaged: its counted string (length at offset 1792) names 64 "
       "characters, more than its slot holds.\r\n"},
      {1532, 0x0100 | 129, ""},
      {1532, 0x0100 | 130,
       "\r\nThe label block is damaged: its manager directory name (length at offset 1532) names "
       "130 characters, more than its slot holds.\r\n"},
      {1920, 0x8000 | 31, ""},
      {1920, 0x8000 | 32,
       "\r\nThe label block is damaged: its key ID (length at offset 1920) names 32 characters, "
       "more than its slot holds.\r\n"},
  };
  for (const Case& c : cases) {
    // Printed in decimal: 0x8000 | 63 shows as 32831.
    SCOPED_TRACE(c.field);
    const std::string file = MakeDb("strings", ByteOrder::kLittle);
    auto label = ReadBlock(file, 1, 4096);
    dbformat::StoreU16(&label[c.offset], c.field, true);
    WriteBlock(file, 1, label);
    const auto before = ReadFile(file);
    Result r = RunOrderflip({"-b", file});
    if (*c.refusal) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(file), before);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    // Now read as big-endian: the two bytes have changed places, but the value, high bits
    // included, must be the same.
    EXPECT_EQ(dbformat::LoadU16(&ReadBlock(file, 1, 4096)[c.offset], false), c.field);
    // Back again: the label is as it was.
    ASSERT_EQ(RunOrderflip({"-l", file}).status, 0);
    // Compared with the patched label, and for block 1 alone: the whole file wouldn't match, since
    // the mirror info block keeps the version 2 it got in the first conversion.
    EXPECT_EQ(ReadBlock(file, 1, 4096), label);
  }
}

}  // namespace
}  // namespace orderflip_test
