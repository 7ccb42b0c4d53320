// blockseal while another program meddles with the file: the database's
// lock file appears, the file is renamed over, or it is cut short, at a
// chosen moment (an interposed pread acts right after a chosen read). Every
// case ends with a clear message and nothing written past the file's end;
// a file replaced before anything was written is left alone, as is the
// file that replaced it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "db_builder.h"
#include "journal_builder.h"
#include "keys_fixture.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

// Runs blockseal with `args`; right after its first read of `target` at or
// past byte `after_read`, `action` happens (see meddle.cpp).
RunResult RunMeddled(const std::vector<std::string>& args, const std::string& target,
                     long after_read, const std::string& action) {
  setenv("LD_PRELOAD", MEDDLE_LIBRARY, 1);
  // A sanitizer runtime wants to come first; the interposer does not
  // disturb it.
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  setenv("ZAN_MEDDLE_PATH", RealPath(target).c_str(), 1);
  setenv("ZAN_MEDDLE_AFTER_READ", std::to_string(after_read).c_str(), 1);
  setenv("ZAN_MEDDLE_ACTION", action.c_str(), 1);
  RunResult r = RunBlockseal(args);
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "ZAN_MEDDLE_PATH", "ZAN_MEDDLE_AFTER_READ",
                           "ZAN_MEDDLE_ACTION"})
    unsetenv(name);
  return r;
}

constexpr size_t kBs = 4096;  // the test databases' block size

bool LabelEncrypted(const std::string& file) {
  return (LabelU16(file, kFlagsOffset) & kEncryptedFlag) != 0;
}

// A database in a list, followed by another that needs the same key.
TEST(Meddled, DatabaseInAList) {
  const std::string db_plain = MakeDatabase({});
  DbLayout other_layout;
  other_layout.dir_name = "/data/other/";
  const std::string other_plain = MakeDatabase(other_layout);
  const std::string display = "/data/db1/QUARN\\.DAT";
  struct Case {
    const char* what;
    long after_read;     // the moment: right after the first read at or past this byte
    std::string action;  // with "@" for the scratch directory
    std::string err;     // standard error, as a pattern
    int status;
    bool next_handled;
  };
  const Case cases[] = {
      {"locked after the label was read", 0, "create:@/quarn.lck",
       ".*QUARN\\.DAT is locked by Quarn\\.\n", 1, false},
      {"replaced after the label was read", 0, "replace:@/replacement",
       ".*QUARN\\.DAT was replaced by another file after it was opened; neither was changed\\.\n"
       "Skipping\\.\n",
       0, true},
      {"replaced during the block loop", long{kBs}, "replace:@/replacement",
       ".*QUARN\\.DAT was replaced by another file during the run; the converted file is no "
       "longer at that path\\.\n",
       1, false},
      // The blocks already read are written back only as far as the file
      // still reaches, or the next read finds its end.
      {"cut short during the block loop", long{kBs}, "truncate:" + std::to_string(7 * kBs),
       "Error (writing|reading) " + display +
           ", block 8: (File was cut short during the run|Unexpected end of file)\n",
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string key = WriteKeyfileV1(dir, "k", KeyA());
    const std::string db = dir / "QUARN.DAT", kept = dir / "kept",
                      replacement = dir / "replacement";
    const std::string next = dir / "next.dat", list = dir / "list";
    WriteFile(db, db_plain);
    ASSERT_EQ(link(db.c_str(), kept.c_str()), 0);  // the file opened, whatever its name becomes
    const std::string replacement_content = "not a database, and it must stay so";
    WriteFile(replacement, replacement_content);
    WriteFile(next, other_plain);
    WriteFile(list, db + "\n" + next + "\n");
    std::string action = c.action;
    if (const size_t at = action.find('@'); at != std::string::npos) {
      action.replace(at, 1, RealPath(dir.path()));
    }

    const RunResult r =
        RunMeddled(Args({{"-dbfilelist", list}, OutKey(key)}), db, c.after_read, action);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(LabelEncrypted(ReadFile(next)), c.next_handled);
    if (c.action.rfind("create:", 0) == 0) {
      EXPECT_EQ(ReadFile(dir / "quarn.lck"), "meddler") << "somebody else's lock file";
    } else {
      EXPECT_FALSE(FileExists(dir / "quarn.lck")) << "the run's own lock file was left";
    }

    const std::string opened = ReadFile(kept);
    if (c.action.rfind("replace:", 0) == 0) {
      EXPECT_EQ(ReadFile(db), replacement_content) << "the file now at the path was changed";
    }
    if (c.after_read == 0) {
      EXPECT_TRUE(opened == db_plain) << "nothing may be written before the block loop";
    } else if (c.action.rfind("truncate:", 0) == 0) {
      // Nothing written past the end it was cut to; every block in it whole,
      // converted or as it was.
      ASSERT_EQ(opened.size(), 7 * kBs);
      EXPECT_TRUE(LabelEncrypted(opened));
      for (size_t b = 2; b <= 7; ++b) {
        const std::string now = opened.substr((b - 1) * kBs, kBs);
        const std::string before = db_plain.substr((b - 1) * kBs, kBs);
        if (now == before) continue;
        const Bytes want = EncryptUnit(KeyA().key, static_cast<uint32_t>(b),
                                       reinterpret_cast<const uint8_t*>(before.data()), kBs);
        EXPECT_EQ(now, std::string(want.begin(), want.end())) << "block " << b;
      }
    } else {
      EXPECT_TRUE(LabelEncrypted(opened)) << "the file opened was converted";
    }
  }
}

// Alone, a database replaced before anything was written ends the run
// with status 1.
TEST(Meddled, ReplacedDatabaseAloneEndsWithStatus1) {
  TempDir dir;
  const std::string db = dir / "mydb.dat", replacement = dir / "replacement";
  WriteFile(db, MakeDatabase({}));
  WriteFile(replacement, "replacement");
  const RunResult r = RunMeddled(Args({{"-dbfile", db}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}),
                                 db, 0, "replace:" + RealPath(replacement));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            db + " was replaced by another file after it was opened; neither was changed.\n");
  EXPECT_EQ(ReadFile(db), "replacement");
}

TEST(Meddled, Journal) {
  const std::string plain = MakeJournal({});
  struct Case {
    const char* what;
    long after_read;
    std::string action;  // with "@" for the scratch directory
    std::string err;     // "@" for the journal's name
  };
  const Case cases[] = {
      {"replaced after the header was read", 0, "replace:@/replacement",
       "@ was replaced by another file after it was opened; neither was changed.\n"},
      {"cut short inside block 1", long{kJrnBlock}, "truncate:" + std::to_string(kJrnBlock * 3 / 2),
       "Error writing @, block 1: File was cut short during the run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string jrn = dir / "journal", kept = dir / "kept", replacement = dir / "replacement";
    WriteFile(jrn, plain);
    ASSERT_EQ(link(jrn.c_str(), kept.c_str()), 0);
    WriteFile(replacement, "replacement");
    std::string action = c.action;
    if (const size_t at = action.find('@'); at != std::string::npos) {
      action.replace(at, 1, RealPath(dir.path()));
    }
    std::string err = c.err;
    err.replace(err.find('@'), 1, jrn);

    const RunResult r =
        RunMeddled(Args({{"-jrnfile", jrn}, OutKey(WriteKeyfileV1(dir, "k", KeyA()))}), jrn,
                   c.after_read, action);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    const std::string opened = ReadFile(kept);
    if (c.after_read == 0) {
      EXPECT_TRUE(opened == plain) << "nothing may be written";
      EXPECT_EQ(ReadFile(jrn), "replacement");
    } else {
      // Block 1's bytes that still fit are put back as they were; nothing
      // lies past the end the journal was cut to.
      ASSERT_EQ(opened.size(), kJrnBlock * 3 / 2);
      EXPECT_TRUE(opened.substr(kJrnBlock) == plain.substr(kJrnBlock, kJrnBlock / 2));
    }
  }
}

}  // namespace
}  // namespace blockseal_test
