// blockseal on database files in command-line mode: databases from the test
// generator (both byte orders, several block sizes) encrypted, re-encrypted
// and decrypted, each block checked against OpenSSL; the all-zero block
// rule; the label after each step; refusals; lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "db_builder.h"
#include "dbgen.h"
#include "keys_fixture.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

// True for n equal to 0, as the loop then finds nothing to reject.
bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Every block after the label of `file` must be `plain`'s block encrypted
// with `key`, except all-zero blocks other than block 4, which stay zero.
void ExpectBlocksEncrypted(const std::string& file, const std::string& plain, const Bytes& key,
                           size_t bs) {
  // Equal sizes let the loop index both strings by one offset without running past the end of the
  // shorter one. A failed ASSERT in this helper returns to the calling test, which then carries on
  // with its next check.
  ASSERT_EQ(file.size(), plain.size());
  // Blocks count from 1, so block b starts at (b - 1) * bs; with 4096-byte blocks, block 2 starts
  // at 4096. The condition takes whole blocks, so a trailing partial block would not be compared.
  for (size_t b = 2; b * bs <= file.size(); ++b) {
    const char* p = plain.data() + (b - 1) * bs;
    const char* f = file.data() + (b - 1) * bs;
    // An all-zero block 4 falls through to the cipher comparison below, so leaving it as zeros
    // counts as a failure.
    if (b != 4 && AllZero(p, bs)) {
      ASSERT_TRUE(AllZero(f, bs)) << "zero block " << b << " was changed";
      continue;
    }
    // The expected bytes are worked out from the plain copy, so a block encrypted under the
    // previous key, or encrypted twice, does not match.
    Bytes want =
        EncryptUnit(key, static_cast<uint32_t>(b), reinterpret_cast<const uint8_t*>(p), bs);
    ASSERT_EQ(0, std::memcmp(want.data(), f, bs)) << "block " << b;
  }
  // Block 1 past the label data is never touched.
  EXPECT_EQ(file.substr(4096, bs - 4096), plain.substr(4096, bs - 4096));
}

// The label of `file` must be `plain`'s with the flag and key ID changed.
void ExpectLabel(const std::string& file, const std::string& plain, bool encrypted,
                 const std::string& key_id) {
  // Starting from the plain label's flags keeps its other bits in the expected value, so a run
  // that sets or clears a further flag fails here. LabelU16 decodes each file in that file's own
  // byte order.
  uint16_t flags = LabelU16(plain, kFlagsOffset);
  flags = encrypted ? (flags | kEncryptedFlag) : (flags & ~kEncryptedFlag);
  EXPECT_EQ(LabelU16(file, kFlagsOffset), flags);
  EXPECT_EQ(LabelU16(file, kKeyIdHeaderOffset), key_id.size());
  // With an empty key_id this compares two empty strings and proves nothing about leftover ID
  // bytes, which is why the decryption test checks those itself.
  EXPECT_EQ(file.substr(kKeyIdOffset, key_id.size()), key_id);
  std::string a = file.substr(0, 4096), b = plain.substr(0, 4096);
  // Both copies get the same zeros over the fields that may differ: the two flag bytes, then the
  // two length bytes with the 63 bytes that follow them. The rest of the 4096 bytes must then
  // match exactly.
  for (std::string* s : {&a, &b}) {
    s->replace(kFlagsOffset, 2, 2, '\0');
    s->replace(kKeyIdHeaderOffset, 2 + 63, 2 + 63, '\0');
  }
  EXPECT_EQ(a, b) << "label bytes other than flags and key ID changed";
}

// Checks that standard output begins with the banner and returns what follows it, so expected
// texts can leave the banner out. A missing banner is a non-fatal failure, and the caller still
// compares the remainder.
std::string Out(const RunResult& r) {
  std::string rest;
  EXPECT_TRUE(SplitBanner(r.out, &rest)) << r.out;
  return rest;
}

// One generated database. The expected block count in the messages comes from gen.last_block() and
// not from the blocks field, which is just handed to the generator.
struct GenCase {
  const char* name;
  dbgen::ByteOrder order;
  uint32_t size_index;
  uint32_t blocks;
};

class GeneratedDatabase : public ::testing::TestWithParam<GenCase> {};

// Takes one file through three runs in place, each starting from what the run before left. The
// options choose the operation: an output key alone encrypts, both keys re-encrypt, an input key
// alone decrypts. Each result is compared with the same plain snapshot, so errors cannot build up
// unnoticed between steps.
TEST_P(GeneratedDatabase, EncryptReencryptDecrypt) {
  const GenCase& c = GetParam();
  TempDir dir;
  dbgen::Options o;
  o.size_index = c.size_index;
  o.blocks = c.blocks;
  o.seed = 11;
  dbgen::Database gen(o);
  const std::string db = (dir / "QUARN.DAT");
  std::string error;
  ASSERT_TRUE(gen.WriteFile(db, {c.order}, &error)) << error;
  // Must be read before the first run, because blockseal rewrites this same file and the plain
  // contents could not be compared afterwards.
  const std::string plain = ReadFile(db);
  const size_t bs = gen.block_size();
  const std::string n = std::to_string(gen.last_block());
  const std::string key_a = WriteKeyfileV1(dir, "a.key", KeyA());
  const std::string key_ab = WriteKeyfileV2(dir, "ab.key", {KeyA(), KeyB()});

  RunResult r = RunBlockseal(Args({{"-dbfile", db}, OutKey(key_a)}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is matched, so for a database of this size the final count is the one progress
  // figure allowed after the carriage return.
  EXPECT_EQ(Out(r), "Database has " + n + " blocks.\nEncrypting.\nProcessed:\n\r" + n +
                        " blocks (done!)\n");
  EXPECT_EQ(r.err, "");
  std::string now = ReadFile(db);
  ExpectLabel(now, plain, true, KeyA().id);
  ExpectBlocksEncrypted(now, plain, KeyA().key, bs);
  // The database is named QUARN.DAT, the name that quarn.lck guards, so a lock left behind would
  // make the next run refuse the file.
  EXPECT_FALSE(FileExists((dir / "quarn.lck")));

  // The same two-key file serves both sides. The input side has to come up with KeyA, which the
  // blocks are under now, while the output side has to use KeyB, the second key written to the
  // file.
  r = RunBlockseal(Args({{"-dbfile", db}, InKey(key_ab), OutKey(key_ab)}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(r), "Database has " + n + " blocks.\nRe-encrypting.\nProcessed:\n\r" + n +
                        " blocks (done!)\n");
  now = ReadFile(db);
  ExpectLabel(now, plain, true, KeyB().id);
  ExpectBlocksEncrypted(now, plain, KeyB().key, bs);

  r = RunBlockseal(Args({{"-dbfile", db}, InKey(key_ab)}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(r), "Database has " + n + " blocks.\nDecrypting.\nProcessed:\n\r" + n +
                        " blocks (done!)\n");
  now = ReadFile(db);
  // Decryption clears the flag, the key ID length and the key ID's bytes;
  // everything else is as it was before encryption.
  ExpectLabel(now, plain, false, "");
  // ExpectLabel blanks the ID area before comparing and was given an empty ID, so the old ID's
  // bytes need this check of their own.
  EXPECT_EQ(now.substr(kKeyIdOffset, KeyB().id.size()), std::string(KeyB().id.size(), '\0'));
  // Starting at 4096 instead of at block 2 also covers the rest of block 1 when blocks are larger
  // than 4096 bytes.
  EXPECT_TRUE(now.compare(4096, std::string::npos, plain, 4096) == 0)
      << "decryption did not restore the blocks";
  EXPECT_FALSE(FileExists((dir / "quarn.lck")));
}

// The last argument turns each case's name into the test's suffix, as in
// Sizes/GeneratedDatabase.EncryptReencryptDecrypt/Big8K. GoogleTest needs these names to be unique
// and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedDatabase,
                         ::testing::Values(GenCase{"Little4K", dbgen::ByteOrder::kLittle, 1, 80},
                                           GenCase{"Big8K", dbgen::ByteOrder::kBig, 2, 48},
                                           GenCase{"Big64K", dbgen::ByteOrder::kBig, 5, 33}),
                         [](const auto& info) { return info.param.name; });

// Block 4 is encrypted even when all zeros; other zero blocks stay zero;
// the key ID length is stored in the file's byte order.
TEST(DatabaseZeroBlocks, Block4AlwaysEncryptedOthersKept) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "little-endian" : "big-endian");
    TempDir dir;
    DbLayout layout;
    layout.little_endian = le;
    // Block 4 exercises the exception, while 5 and 9 are ordinary zero blocks that have to come
    // through unchanged.
    layout.zero_blocks = {4, 5, 9};
    const std::string plain = MakeDatabase(layout);
    const std::string db = (dir / "mydb.dat");
    WriteFile(db, plain);
    const std::string key = WriteKeyfileV1(dir, "a.key", KeyA());

    RunResult r = RunBlockseal(Args({{"-dbfile", db}, OutKey(key)}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string now = ReadFile(db);
    ExpectBlocksEncrypted(now, plain, KeyA().key, 4096);
    // Offset 3 * 4096 = 12288 is the start of block 4. This check holds without relying on the
    // reference cipher.
    EXPECT_FALSE(AllZero(now.data() + 3 * 4096, 4096));
    // Read as raw bytes because LabelU16 would undo the byte order that is being tested.
    const std::string raw_len = now.substr(kKeyIdHeaderOffset, 2);
    // KeyA's ID is 10 bytes long, stored as 0A 00 or 00 0A. The explicit length 2 is needed
    // because a string built from the bare literal would stop at its zero byte.
    EXPECT_EQ(raw_len, le ? std::string("\x0A\0", 2) : std::string("\0\x0A", 2));
    // The plain flags are 0x0001, and encryption adds 0x0800.
    EXPECT_EQ(LabelU16(now, kFlagsOffset), 0x0801);

    r = RunBlockseal(Args({{"-dbfile", db}, InKey(key)}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(db) == plain);
  }
}

// Each table row is a database image with the options to run on it. The run must exit with 1,
// print exactly the given texts on the two streams, and leave the database and any lock as they
// were.
TEST(DatabaseRefusals, LeftUnchangedWithMessage) {
  TempDir dir;
  const std::string key_v1 = WriteKeyfileV1(dir, "v1.key", KeyA());
  const std::string key_v2 = WriteKeyfileV2(dir, "v2.key", {KeyA(), KeyB()});
  const std::string db = (dir / "QUARN.DAT");
  const std::string lock = (dir / "quarn.lck");
  // Applies one change to a default layout and builds the image, so a row differs from a valid
  // database just in what it names. The parameter is auto because each lambda passed in has its
  // own type.
  auto layout = [](auto change) {
    DbLayout s;
    change(&s);
    return MakeDatabase(s);
  };
  // Marks the label as encrypted but leaves the blocks as the plain pattern. That is enough here,
  // since these rows are refused before block contents matter.
  auto encrypted = [](DbLayout* s) {
    s->flags |= 0x0800;
    s->key_id = KeyA().id;
    s->key_id_header = static_cast<uint16_t>(KeyA().id.size());
  };
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> args;
    bool locked;
    std::string out;  // after the banner
    std::string err;  // %s: the database's name
  };
  // Rows that expect this line get past the first label checks and are refused later; rows with an
  // empty out are refused before the count is printed.
  const std::string has = "Database has 12 blocks.\n";
  // The two missing-option messages are expected on standard output with nothing on standard
  // error; the other refusals put their reason on standard error.
  const Case cases[] = {
      {"locked", layout([](DbLayout*) {}), OutKey(key_v1), true, "", "%s is locked by Quarn.\n"},
      {"multivolume", layout([](DbLayout* s) { s->volume_count = 2; }), OutKey(key_v1), false, "",
       "Multivolume databases are not supported\n"},
      {"2 KB", layout([](DbLayout* s) { s->size_index = 0; }), OutKey(key_v1), false, "",
       "Encryption is not supported for 2 KB databases.\n"},
      {"size index 6", layout([](DbLayout* s) { s->size_index = 6; }), OutKey(key_v1), false, "",
       "Unsupported block size index in label block: 6\n"},
      {"wide directory name", layout([](DbLayout* s) { s->dir_name_field = 300; }), OutKey(key_v1),
       false, "", "Wide Unicode directory names are not supported.\n"},
      {"key ID length 0", layout([&](DbLayout* s) {
         // Has to run before the override, because encrypted() sets key_id_header to the ID's real
         // length.
         encrypted(s);
         s->key_id_header = 0;
       }),
       InKey(key_v1), false, has, "Illegal database encryption key ID length in label block: 0\n"},
      {"key ID length 64", layout([&](DbLayout* s) {
         encrypted(s);
         s->key_id_header = 64;
       }),
       InKey(key_v1), false, has, "Illegal database encryption key ID length in label block: 64\n"},
      {"plain without -outkeyfile", layout([](DbLayout*) {}), InKey(key_v1), false,
       has + "-outkeyfile <arg> must be specified for an unencrypted database.\n", ""},
      {"encrypted without -inkeyfile", layout(encrypted), OutKey(key_v1), false,
       has + "-inkeyfile <arg> must be specified for an encrypted database.\n", ""},
      {"wrong password, version 1.0",
       layout(encrypted),
       {"-inkeyfile", key_v1, "-inuser", kAdmin, "-inpass", "wrong"},
       false,
       has,
       "Password incorrect.\nError processing keyfile " + key_v1 + ".\n"},
      {"wrong password, version 2.0",
       layout(encrypted),
       {"-inkeyfile", key_v2, "-inuser", kAdmin, "-inpass", "wrong"},
       false,
       has,
       "Key decrypt failure.  Possible incorrect password.\nError processing keyfile " + key_v2 +
           ".\n"},
      {"label cut short", std::string(100, 'x'), OutKey(key_v1), false, "",
       "Error reading label block of %s: Unexpected end of file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(db, c.content);
    if (c.locked) WriteFile(lock, "server");
    std::vector<std::string> args = {"-dbfile", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunBlockseal(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Out(r), c.out);
    std::string err = c.err;
    // Replaces the first %s, two characters, with the path, which is not a constant because the
    // directory is temporary.
    if (size_t at = err.find("%s"); at != std::string::npos) err.replace(at, 2, db);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(ReadFile(db) == c.content);
    EXPECT_EQ(FileExists(lock), c.locked);
    if (c.locked) {
      EXPECT_EQ(ReadFile(lock), "server");
    }
    // Without this, the lock from the first row would make the later rows fail as locked. For rows
    // that made no lock the call fails harmlessly.
    std::remove(lock.c_str());
  }
}

// A lock file holding blockseal's own mark was left by an interrupted run:
// the refusal says so, and the lock and the database stay as they are.
TEST(DatabaseRefusals, LockLeftByAnInterruptedRun) {
  TempDir dir;
  const std::string db = dir / "QUARN.DAT", lock = dir / "quarn.lck";
  const std::string plain = MakeDatabase({});
  WriteFile(db, plain);
  // The lock's content selects the message: the same file holding "server" gives "is locked by
  // Quarn" in the table test.
  WriteFile(lock, "\tblockseal");
  RunResult r = RunBlockseal(Args({{"-dbfile", db}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, db + " is locked by blockseal, not by Quarn: " + lock +
                       " was left by a blockseal run that was interrupted.\nCheck that no "
                       "blockseal run is still working on the database and that it is intact (an "
                       "interrupted run leaves it partly converted: restore it from a backup), "
                       "then remove " +
                       lock + ".\n");
  EXPECT_TRUE(ReadFile(db) == plain);
  EXPECT_EQ(ReadFile(lock), "\tblockseal");
}

// quarn.lck only guards a file named QUARN.DAT (or quarn.dat).
TEST(DatabaseRefusals, LockFileOnlyForQuarnDat) {
  TempDir dir;
  const std::string plain = MakeDatabase({});
  // Placed beside mydb.dat, where it would block a QUARN.DAT. The run must neither obey it nor
  // remove it.
  WriteFile((dir / "quarn.lck"), "server");
  WriteFile((dir / "mydb.dat"), plain);
  RunResult r = RunBlockseal(
      Args({{"-dbfile", (dir / "mydb.dat")}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectBlocksEncrypted(ReadFile((dir / "mydb.dat")), plain, KeyA().key, 4096);
  EXPECT_EQ(ReadFile((dir / "quarn.lck")), "server");
}

// Three names on one line: an unencrypted database (no -outkeyfile: skipped),
// a missing one (skipped) and an encrypted one (decrypted).
TEST(DatabaseList, SkipsAndGoesOn) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "k", KeyA());
  DbLayout plain_layout;
  const std::string plain = MakeDatabase(plain_layout);
  // Builds the encrypted file by hand with the reference cipher, so decryption is tested without
  // depending on blockseal's own encryption.
  std::string stored = plain;
  // Bytes 01 08 are the flags 0x0801 in little-endian order, so this relies on the default layout
  // being little-endian.
  stored.replace(1056, 2, "\x01\x08", 2);
  // The zero is added as a char; the literal "\0" would add nothing and leave the field one byte
  // short.
  stored.replace(kKeyIdHeaderOffset, 2, std::string(1, static_cast<char>(KeyA().id.size())) + '\0');
  stored.replace(kKeyIdOffset, KeyA().id.size(), KeyA().id);
  for (uint32_t b = 2; b <= plain_layout.blocks; ++b) {
    size_t off = (b - 1) * 4096;
    if (b != 4 && AllZero(plain.data() + off, 4096)) continue;
    Bytes c =
        EncryptUnit(KeyA().key, b, reinterpret_cast<const uint8_t*>(plain.data()) + off, 4096);
    stored.replace(off, 4096, reinterpret_cast<const char*>(c.data()), 4096);
  }
  const std::string one = (dir / "one.dat"), missing = (dir / "missing.dat"),
                    two = (dir / "two.dat"), list = (dir / "list");
  WriteFile(one, plain);
  WriteFile(two, stored);
  // A name over the 511-character limit is reported and skipped.
  const std::string too_long = (dir / std::string(600, 'n'));
  // Space, newline and tab each separate two names here, and the last name ends at the end of the
  // file.
  WriteFile(list, one + " " + too_long + "\n" + missing + "\t" + two);

  RunResult r = RunBlockseal(Args({{"-dbfilelist", list}, InKey(key)}));
  // Skipped names do not fail a list run: three of the four are skipped and the status is still 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(r), "\nProcessing database file " + one + ".\nDatabase has 12 blocks.\n" +
                        "-outkeyfile <arg> must be specified for an unencrypted database.\n" +
                        "\nProcessing database file " + missing + ".\n" +
                        "\nProcessing database file " + two + ".\nDatabase has 12 blocks.\n" +
                        "Decrypting.\nProcessed:\n\r12 blocks (done!)\n" +
                        "\nDone reading database file list " + list + ".\n");
  // The first "Skipping." belongs to one.dat, whose reason went to standard output. The overlong
  // name shows up here alone, cut to 511 characters, with no "Processing" line.
  EXPECT_EQ(r.err, "Skipping.\nDatabase file name in list " + list +
                       " is longer than 511 characters: " + too_long.substr(0, 511) +
                       "...\nSkipping.\nError opening " + missing +
                       ": No such file or directory\nSkipping.\n");
  EXPECT_TRUE(ReadFile(one) == plain);
  EXPECT_TRUE(ReadFile(two) == plain);
}

// A database shorter than its label says is refused before its lock file is
// taken and before anything is written; the list goes on with the next name.
TEST(DatabaseList, ShorterThanItsLabelIsSkipped) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "k", KeyA());
  // A directory of its own lets the short file be called QUARN.DAT, so the lock check below looks
  // at a path the run could really have used.
  ASSERT_EQ(mkdir((dir / "short").c_str(), 0755), 0);
  const std::string short_db = dir / "short/QUARN.DAT", good = dir / "good.dat";
  DbLayout layout;
  layout.blocks = 20;
  std::string content = MakeDatabase(layout);
  content.resize(12 * 4096);  // the label says 20 blocks
  WriteFile(short_db, content);
  const std::string plain = MakeDatabase({});
  WriteFile(good, plain);
  WriteFile(dir / "list", short_db + "\n" + good);

  RunResult r = RunBlockseal(Args({{"-dbfilelist", dir / "list"}, OutKey(key)}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            short_db + " holds only 12 blocks, fewer than the 20 its label says.\nSkipping.\n");
  EXPECT_TRUE(ReadFile(short_db) == content);
  EXPECT_FALSE(FileExists(dir / "short/quarn.lck"));
  ExpectBlocksEncrypted(ReadFile(good), plain, KeyA().key, 4096);
}

}  // namespace
}  // namespace blockseal_test
