// blockseal on journal files in command-line mode: encryption, decryption
// and re-encryption checked sub-block by sub-block against OpenSSL, header
// fields in both byte orders, the end-of-journal check, refusals and lists.
#include <gtest/gtest.h>

#include <cstring>

#include "journal_builder.h"
#include "keys_fixture.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

constexpr size_t kSub = 2048;

// Checks every whole data block of `file` against `plain` encrypted with
// `key` in sub-blocks of `sub` bytes numbered by file offset.
void ExpectEncrypted(const std::string& file, const std::string& plain, const Bytes& key,
                     size_t sub = kSub) {
  ASSERT_EQ(file.size(), plain.size());
  size_t whole = file.size() / kJrnBlock;
  for (size_t off = kJrnBlock; off < whole * kJrnBlock; off += sub) {
    Bytes want = EncryptUnit(key, static_cast<uint32_t>(off / sub),
                             reinterpret_cast<const uint8_t*>(plain.data()) + off, sub);
    ASSERT_EQ(0, std::memcmp(want.data(), file.data() + off, sub)) << "sub-block " << off / sub;
  }
  // An incomplete last block is neither converted nor reported.
  EXPECT_EQ(file.substr(whole * kJrnBlock), plain.substr(whole * kJrnBlock));
}

// The header as it must be after an operation that encrypts with `key`.
std::string HeaderWithKey(const std::string& header, bool le, const std::string& id) {
  std::string h = header;
  for (int i = 0; i < 4; ++i) {
    int shift = le ? 8 * i : 8 * (3 - i);
    h[332 + i] = static_cast<char>((kSub >> shift) & 0xFF);
    h[336 + i] = static_cast<char>((id.size() >> shift) & 0xFF);
  }
  h.replace(340, id.size(), id);
  return h;
}

class JournalTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir_;
};

TEST_P(JournalTest, EncryptReencryptDecrypt) {
  const bool le = GetParam();
  JournalLayout layout;
  layout.little_endian = le;
  layout.data_blocks = 3;
  layout.partial_tail = 5000;
  const std::string original = MakeJournal(layout);
  const std::string jrn = (dir_ / "journal.jrn");
  WriteFile(jrn, original);
  const std::string key_a = WriteKeyfileV1(dir_, "a.key", KeyA());
  // Holds A and B: as output key for a journal under A it must pick B.
  const std::string key_ab = WriteKeyfileV2(dir_, "ab.key", {KeyA(), KeyB()});

  RunResult r = RunBlockseal(Args({{"-jrnfile", jrn}, OutKey(key_a)}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string rest;
  ASSERT_TRUE(SplitBanner(r.out, &rest));
  EXPECT_EQ(rest, "Access journal encryption key\nEncrypting.\nProcessed:\n");
  EXPECT_EQ(r.err, "");
  std::string now = ReadFile(jrn);
  std::string header_a = HeaderWithKey(original.substr(0, kJrnBlock), le, KeyA().id);
  EXPECT_EQ(now.substr(0, kJrnBlock), header_a);
  ExpectEncrypted(
      now, HeaderWithKey(original.substr(0, kJrnBlock), le, KeyA().id) + original.substr(kJrnBlock),
      KeyA().key);

  r = RunBlockseal(Args({{"-jrnfile", jrn}, InKey(key_ab), OutKey(key_ab)}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(SplitBanner(r.out, &rest));
  EXPECT_EQ(rest, "Access original journal encryption key\n(key ID = " + KeyA().id +
                      ")\nAccess new journal encryption key\nRe-encrypting.\nProcessed:\n");
  now = ReadFile(jrn);
  std::string header_b = HeaderWithKey(original.substr(0, kJrnBlock), le, KeyB().id);
  EXPECT_EQ(now.substr(0, kJrnBlock), header_b);
  ExpectEncrypted(now, header_b + original.substr(kJrnBlock), KeyB().key);

  r = RunBlockseal(Args({{"-jrnfile", jrn}, InKey(key_ab)}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(SplitBanner(r.out, &rest));
  EXPECT_EQ(rest, "Access original journal encryption key\n(key ID = " + KeyB().id +
                      ")\nDecrypting.\nProcessed:\n");
  now = ReadFile(jrn);
  // Decryption sets the key ID length to 0 and leaves the sub-block size
  // and the old ID's bytes; every data byte is restored.
  std::string header_plain = header_b;
  for (int i = 0; i < 4; ++i) header_plain[336 + i] = 0;
  EXPECT_EQ(now.substr(0, kJrnBlock), header_plain);
  EXPECT_EQ(now.substr(kJrnBlock), original.substr(kJrnBlock));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, JournalTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Little" : "Big"; });

// A journal encrypted elsewhere with 4096-byte sub-blocks decrypts by its
// own sub-block size.
TEST(JournalForeign, DecryptsOtherSubBlockSize) {
  TempDir dir;
  JournalLayout layout;
  layout.data_blocks = 2;
  layout.subblock_size = 4096;
  layout.key_id = KeyA().id;
  const std::string plain = MakeJournal(layout);
  std::string stored = plain;
  for (size_t off = kJrnBlock; off < stored.size(); off += 4096) {
    Bytes c = EncryptUnit(KeyA().key, static_cast<uint32_t>(off / 4096),
                          reinterpret_cast<const uint8_t*>(plain.data()) + off, 4096);
    stored.replace(off, 4096, reinterpret_cast<const char*>(c.data()), 4096);
  }
  const std::string jrn = (dir / "j");
  WriteFile(jrn, stored);
  RunResult r = RunBlockseal(Args({{"-jrnfile", jrn}, InKey(WriteKeyfileV1(dir, "k", KeyA()))}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string now = ReadFile(jrn);
  EXPECT_EQ(now.substr(kJrnBlock), plain.substr(kJrnBlock));
  EXPECT_EQ(JrnU32(now, 332, true), 4096u);
  EXPECT_EQ(JrnU32(now, 336, true), 0u);
}

// The header says the data runs into block 5; the file ends after block 3.
// The blocks present are converted, then the shortfall is reported.
TEST(JournalForeign, EndsUnexpectedly) {
  TempDir dir;
  JournalLayout layout;
  layout.data_blocks = 3;
  layout.end_offset = 5 * kJrnBlock + 100;
  const std::string plain = MakeJournal(layout);
  const std::string jrn = (dir / "short.jrn");
  WriteFile(jrn, plain);
  RunResult r = RunBlockseal(Args({{"-jrnfile", jrn}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, jrn + " ends unexpectedly @ block 4 (expecting 5)\n");
  std::string now = ReadFile(jrn);
  ExpectEncrypted(now, now.substr(0, kJrnBlock) + plain.substr(kJrnBlock), KeyA().key);
}

// Files that cannot be processed are skipped: unchanged, "Skipping.", and
// without a list the run ends with status 0.
TEST(JournalRefusals, SkippedUnchanged) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "k", KeyA());
  struct Case {
    const char* what;
    JournalLayout layout;
    std::vector<std::string> keys;
    std::string out;  // after the banner
    std::string err;  // %s is the journal's name
  };
  auto layout = [](auto change) {
    JournalLayout s;
    s.data_blocks = 1;
    change(&s);
    return s;
  };
  const Case cases[] = {
      {"block size 32768", layout([](JournalLayout* s) { s->block_size_field = 32768; }),
       OutKey(key), "", "%s is not a journal file\n"},
      {"version 12", layout([](JournalLayout* s) { s->version = 12; }), OutKey(key), "",
       "%s has an incompatible format (version 12)\n"},
      {"sub-block size 0", layout([](JournalLayout* s) { s->key_id = "K"; }), InKey(key), "",
       "%s has an unusable encryption sub-block size (0)\n"},
      {"sub-block size 24", layout([](JournalLayout* s) {
         s->key_id = "K";
         s->subblock_size = 24;
       }),
       InKey(key), "", "%s has an unusable encryption sub-block size (24)\n"},
      {"sub-block size 3072", layout([](JournalLayout* s) {
         s->key_id = "K";
         s->subblock_size = 3072;
       }),
       InKey(key), "", "%s has an unusable encryption sub-block size (3072)\n"},
      {"key ID too long", layout([](JournalLayout* s) {
         s->key_id = std::string(64, 'k');
         s->subblock_size = 2048;
       }),
       InKey(key), "", "Illegal journal encryption key ID length in header block of %s: 64\n"},
      {"encrypted without -inkeyfile", layout([](JournalLayout* s) {
         s->key_id = "K";
         s->subblock_size = 2048;
       }),
       OutKey(key), "-inkeyfile <arg> must be specified for an encrypted journal file.\n", ""},
      {"plain without -outkeyfile", layout([](JournalLayout*) {}), InKey(key),
       "-outkeyfile <arg> must be specified for an unencrypted journal file.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string jrn = (dir / "j.jrn");
    const std::string content = MakeJournal(c.layout);
    WriteFile(jrn, content);
    std::vector<std::string> args = {"-jrnfile", jrn};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    RunResult r = RunBlockseal(args);
    EXPECT_EQ(r.status, 0);
    std::string rest, err = c.err;
    if (size_t at = err.find("%s"); at != std::string::npos) err.replace(at, 2, jrn);
    ASSERT_TRUE(SplitBanner(r.out, &rest));
    EXPECT_EQ(rest, c.out);
    EXPECT_EQ(r.err, err + "Skipping.\n");
    EXPECT_EQ(ReadFile(jrn), content);
  }
}

// A file too short to hold a journal header is skipped, whatever it starts
// with.
TEST(JournalRefusals, HeaderCutShort) {
  TempDir dir;
  const std::string jrn = (dir / "cut.jrn");
  const std::string content = MakeJournal({}).substr(0, 1000);
  WriteFile(jrn, content);
  RunResult r = RunBlockseal(Args({{"-jrnfile", jrn}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Error reading header block of " + jrn + ": Unexpected end of file\nSkipping.\n");
  EXPECT_EQ(ReadFile(jrn), content);
}

TEST(JournalList, GoesOnAfterSkipsAndStopsOnKeyfileFailure) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "k", KeyA());
  JournalLayout layout;
  layout.data_blocks = 1;
  const std::string plain = MakeJournal(layout);
  WriteFile((dir / "one"), plain);
  WriteFile((dir / "two"), plain);
  WriteFile((dir / "notjrn"), std::string(70000, 'x'));
  WriteFile((dir / "list"), (dir / "one") + "\n  " + (dir / "missing") + "\t" + (dir / "notjrn") +
                                " " + (dir / "two") + "\n");

  RunResult r = RunBlockseal(Args({{"-jrnfilelist", (dir / "list")}, OutKey(key)}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string rest;
  ASSERT_TRUE(SplitBanner(r.out, &rest));
  const std::string processing = "Access journal encryption key\nEncrypting.\nProcessed:\n";
  EXPECT_EQ(rest, "\nProcessing journal file " + (dir / "one") + ".\n" + processing +
                      "\nProcessing journal file " + (dir / "missing") + ".\n" +
                      "\nProcessing journal file " + (dir / "notjrn") + ".\n" +
                      "\nProcessing journal file " + (dir / "two") + ".\n" + processing +
                      "\nDone reading journal file list " + (dir / "list") + ".\n");
  EXPECT_EQ(r.err, "Error opening " + (dir / "missing") +
                       ": No such file or directory\nSkipping.\n" + (dir / "notjrn") +
                       " is not a journal file\nSkipping.\n");
  for (const char* name : {"one", "two"}) {
    std::string now = ReadFile((dir / name));
    ExpectEncrypted(now, now.substr(0, kJrnBlock) + plain.substr(kJrnBlock), KeyA().key);
  }

  // A wrong password is not a skip: the run ends with 1 at the first file.
  WriteFile((dir / "one"), plain);
  r = RunBlockseal({"-jrnfilelist", (dir / "list"), "-outkeyfile", key, "-outuser", kAdmin,
                    "-outpass", "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Password incorrect.\nError processing keyfile.\n");
  EXPECT_EQ(ReadFile((dir / "one")), plain);
}

}  // namespace
}  // namespace blockseal_test
