// blockseal killed part-way (SIGKILL in the middle of a chosen write, which
// is left torn), then run again: with -resume the file ends exactly as an
// uninterrupted run leaves it, with -rollback exactly as it was; a kill
// during the resume or the rollback itself changes neither. Without an
// option, or with a record that does not fit the file, nothing is written.
// The build with small runs and batches gives a small file many writes.
// Some kill points are taken again as power cuts (see meddle.cpp): the
// sectors written since the last sync of the file and of its record are
// each kept or lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "byte_order.h"
#include "db_builder.h"
#include "journal_builder.h"
#include "keys_fixture.h"
#include "progress_record.h"
#include "pty_session.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

constexpr int kKilled = 128 + 9;
constexpr uint32_t kDbBlocks = 64;  // one write per block in the small build
constexpr size_t kBs = 4096;

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

// Runs the small build with `args`, killed in its `nth` write to `target`
// (no kill when it writes less); with `power_loss`, the kill is a power cut
// drawn from that seed.
RunResult RunKilledAt(const std::vector<std::string>& args, const std::string& target, long nth,
                      uint64_t power_loss = 0) {
  setenv("LD_PRELOAD", MEDDLE_LIBRARY, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  setenv("ZAN_MEDDLE_KILL_PATH", target.c_str(), 1);
  setenv("ZAN_MEDDLE_KILL_AT_WRITE", std::to_string(nth).c_str(), 1);
  if (power_loss != 0) setenv("ZAN_MEDDLE_POWER_LOSS", std::to_string(power_loss).c_str(), 1);
  RunResult r = RunBlockseal(args, "", BLOCKSEAL_SMALL_BINARY);
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "ZAN_MEDDLE_KILL_PATH",
                           "ZAN_MEDDLE_KILL_AT_WRITE", "ZAN_MEDDLE_POWER_LOSS"})
    unsetenv(name);
  return r;
}

// A directory of its own holding the file `name` with `content`; `file` is
// its path, with the directory's links resolved as the program sees it.
class Scratch : public TempDir {
 public:
  Scratch(const std::string& name, const std::string& content)
      : file(RealPath(path()) + "/" + name) {
    WriteFile(file, content);
  }
  const std::string file;
};

std::vector<std::string> With(std::vector<std::string> args, const std::string& flag) {
  args.push_back(flag);
  return args;
}

// One operation: the file it starts from and its options (file option
// first, "@" for the file's path).
struct Operation {
  const char* what;
  std::string start;
  std::vector<std::string> args;
  std::string file_name;  // the database is QUARN.DAT, so its lock file applies
};

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    key_a_ = WriteKeyfileV1(keys_, "a.key", KeyA());
    key_b_ = WriteKeyfileV1(keys_, "b.key", KeyB());
    DbLayout layout;
    layout.blocks = kDbBlocks;
    plain_ = MakeDatabase(layout);
    // The encrypted database comes from an uninterrupted run, checked
    // block by block against the reference cipher.
    encrypted_ = Uninterrupted({"", plain_, {"-dbfile", "@"}, "QUARN.DAT"}, OutKey(key_a_));
    for (uint32_t b = 2; b <= kDbBlocks; ++b) {
      const size_t off = (b - 1) * kBs;
      const Bytes want =
          EncryptUnit(KeyA().key, b, reinterpret_cast<const uint8_t*>(plain_.data()) + off, kBs);
      if (b == 5) {  // all zeros, left alone
        ASSERT_EQ(encrypted_.compare(off, kBs, plain_, off, kBs), 0);
        continue;
      }
      ASSERT_EQ(encrypted_.compare(off, kBs, reinterpret_cast<const char*>(want.data()), kBs), 0)
          << "block " << b;
    }
    JournalLayout jl;
    jl.data_blocks = 30;
    journal_ = MakeJournal(jl);
  }

  std::vector<Operation> Operations() const {
    auto db = [](const char* what, const std::string& start, std::vector<std::string> keys) {
      std::vector<std::string> args = {"-dbfile", "@"};
      args.insert(args.end(), keys.begin(), keys.end());
      return Operation{what, start, args, "QUARN.DAT"};
    };
    std::vector<std::string> re = InKey(key_a_);
    for (const std::string& a : OutKey(key_b_)) re.push_back(a);
    std::vector<std::string> jrn = {"-jrnfile", "@"};
    for (const std::string& a : OutKey(key_a_)) jrn.push_back(a);
    return {db("encrypt a database", plain_, OutKey(key_a_)),
            db("decrypt a database", encrypted_, InKey(key_a_)),
            db("re-encrypt a database", encrypted_, re),
            {"encrypt a journal", journal_, jrn, "journal"}};
  }

  static std::vector<std::string> Bind(const std::vector<std::string>& args,
                                       const std::string& path) {
    std::vector<std::string> out = args;
    for (std::string& a : out)
      if (a == "@") a = path;
    return out;
  }

  // The file as an uninterrupted run of `op` (with `keys` appended) leaves it.
  std::string Uninterrupted(const Operation& op, const std::vector<std::string>& keys = {}) {
    TempDir dir;
    const std::string path = dir / op.file_name;
    WriteFile(path, op.start);
    std::vector<std::string> args = Bind(op.args, path);
    args.insert(args.end(), keys.begin(), keys.end());
    const RunResult r = RunBlockseal(args, "", BLOCKSEAL_SMALL_BINARY);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ReadFile(path);
  }

  TempDir keys_;
  std::string key_a_, key_b_, plain_, encrypted_, journal_;
};

// Whether the file ended as wanted, with no record and no lock file left.
void ExpectFinished(const std::string& dir, const std::string& path, const std::string& want,
                    const char* what) {
  EXPECT_TRUE(ReadFile(path) == want) << what;
  EXPECT_FALSE(FileExists(path + ".progress")) << what;
  EXPECT_FALSE(FileExists(dir + "/quarn.lck")) << what;
}

// Kill points spread over every write of each operation (each write a batch
// of its own, torn by the kill), then -resume by the ordinary build, whose
// runs fill the record's room: two blocks where the killed run wrote one.
// Every third kill point is taken again as a power cut: the file is synced
// every few blocks, and the cuts fall at each place between two syncs.
TEST_F(Crash, ResumeAfterAKillAtAnyWrite) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    const std::string want = Uninterrupted(op);
    const long writes = op.file_name == "journal" ? 31 : kDbBlocks;  // head and every block
    const long step = op.file_name == "journal" ? 1 : 2;
    int kills = 0, power_cuts = 0;
    for (long nth = 1; nth <= writes; nth += step) {
      for (const uint64_t power_loss : {uint64_t{0}, uint64_t(nth)}) {
        if (power_loss != 0 && (nth - 1) / step % 3 != 1) continue;
        SCOPED_TRACE("killed in write " + std::to_string(nth) +
                     (power_loss != 0 ? " by a power cut" : ""));
        const Scratch dir(op.file_name, op.start);
        const std::string& path = dir.file;
        const RunResult killed = RunKilledAt(Bind(op.args, path), path, nth, power_loss);
        ASSERT_EQ(killed.status, kKilled) << killed.out << killed.err;
        ++(power_loss == 0 ? kills : power_cuts);
        ASSERT_TRUE(FileExists(path + ".progress"));
        const RunResult r = RunBlockseal(With(Bind(op.args, path), "-resume"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectFinished(dir.path(), path, want, op.what);
      }
    }
    std::printf("%s: %d kill points, %d of them again as power cuts\n", op.what, kills, power_cuts);
    EXPECT_GE(kills, 30);
  }
}

// Kills in the writes of the record itself: while it is made (nothing of the
// file written yet), and while a batch or its header is saved; each kill
// again as a power cut.
TEST_F(Crash, KillWhileTheRecordIsWritten) {
  const Operation op = Operations()[2];  // re-encryption: redoing a block would spoil it
  const std::string want = Uninterrupted(op);
  // The record is made under a draft name: a kill during it leaves the
  // file as it was and no record, so an ordinary run simply starts over.
  for (long nth = 1; nth <= 3; ++nth) {
    for (const uint64_t power_loss : {uint64_t{0}, uint64_t(nth)}) {
      SCOPED_TRACE("killed in write " + std::to_string(nth) + " to the draft" +
                   (power_loss != 0 ? " by a power cut" : ""));
      const Scratch dir(op.file_name, op.start);
      const std::string& path = dir.file;
      ASSERT_EQ(RunKilledAt(Bind(op.args, path), path + ".progress.new", nth, power_loss).status,
                kKilled);
      EXPECT_TRUE(ReadFile(path) == op.start);
      EXPECT_FALSE(FileExists(path + ".progress"));
      std::remove((dir.path() + "/quarn.lck").c_str());  // left by the killed run; no record
      const RunResult r = RunBlockseal(Bind(op.args, path), "", BLOCKSEAL_SMALL_BINARY);
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectFinished(dir.path(), path, want, "started over");
    }
  }
  // Kills in the record's later writes (a batch's data or its header).
  for (long nth = 1; nth <= 9; ++nth) {
    for (const uint64_t power_loss : {uint64_t{0}, uint64_t(nth)}) {
      SCOPED_TRACE("killed in write " + std::to_string(nth) + " to the record in place" +
                   (power_loss != 0 ? " by a power cut" : ""));
      const Scratch dir(op.file_name, op.start);
      const std::string& path = dir.file;
      ASSERT_EQ(RunKilledAt(Bind(op.args, path), path + ".progress", nth, power_loss).status,
                kKilled);
      const RunResult r =
          RunBlockseal(With(Bind(op.args, path), "-resume"), "", BLOCKSEAL_SMALL_BINARY);
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectFinished(dir.path(), path, want, "resumed");
    }
  }
}

// A kill during the resume, and during a rollback, then the run goes on;
// rollbacks give back the file as it was. Each case again with power cuts
// for both kills.
TEST_F(Crash, KillsDuringRecoveryAndRollbacks) {
  struct Case {
    long first_kill;   // write of the first run
    const char* then;  // -resume or -rollback
    long second_kill;  // write of that run (0: none)
    const char* last;  // how the last run recovers
  };
  const Case cases[] = {
      {20, "-resume", 10, "-resume"},  {31, "-resume", 1, "-resume"},
      {1, "-rollback", 0, nullptr},    {9, "-rollback", 0, nullptr},
      {26, "-rollback", 0, nullptr},   {26, "-rollback", 4, "-rollback"},
      {20, "-resume", 5, "-rollback"},
  };
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    const std::string converted = Uninterrupted(op);
    for (const Case& c : cases) {
      for (const bool power_cut : {false, true}) {
        SCOPED_TRACE(std::string(c.then) + " after a kill in write " +
                     std::to_string(c.first_kill) + ", killed again in write " +
                     std::to_string(c.second_kill) + (power_cut ? ", power cuts" : ""));
        const Scratch dir(op.file_name, op.start);
        const std::string& path = dir.file;
        const uint64_t first_cut = power_cut ? c.first_kill : 0;  // the seeds, 0: a kill alone
        const uint64_t second_cut = power_cut ? 100 + c.second_kill : 0;
        ASSERT_EQ(RunKilledAt(Bind(op.args, path), path, c.first_kill, first_cut).status, kKilled);
        const std::vector<std::string> again = With(Bind(op.args, path), c.then);
        const char* last = c.then;
        if (c.second_kill > 0) {
          ASSERT_EQ(RunKilledAt(again, path, c.second_kill, second_cut).status, kKilled);
          last = c.last;
        }
        const RunResult r =
            RunBlockseal(With(Bind(op.args, path), last), "", BLOCKSEAL_SMALL_BINARY);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const bool rolled_back = std::string(last) == "-rollback";
        ExpectFinished(dir.path(), path, rolled_back ? op.start : converted, last);
      }
    }
  }
}

// What is refused, with nothing written: a record found without an option
// (the lock file left by the killed run beside it), a record damaged or
// written for another file, keys other than the run's, and a resume of a
// rollback. -check reports the record and does not call the file whole.
TEST_F(Crash, RefusalsWriteNothing) {
  const Operation op = Operations()[0];  // encrypting under key A
  struct Case {
    const char* what;
    void (*meddle)(const std::string& path);
    std::vector<std::string> extra;  // options after the operation's own
    bool other_key;                  // key B in place of key A
    const char* err;                 // a part of the message
  };
  const Case cases[] = {
      {"no option", nullptr, {}, false, "Run blockseal again with -resume"},
      {"damaged record",
       [](const std::string& path) {
         std::string rec = ReadFile(path + ".progress");
         rec[40] ^= 1;
         WriteFile(path + ".progress", rec);
       },
       {"-resume"},
       false,
       "cannot be used: checksum mismatch (damaged)"},
      {"record of another file",
       [](const std::string& path) {
         // A copy renamed over it: the same bytes in another inode.
         WriteFile(path + ".copy", ReadFile(path));
         ASSERT_EQ(std::rename((path + ".copy").c_str(), path.c_str()), 0);
       },
       {"-resume"},
       false,
       "does not belong to this file: it was written for another file"},
      {"another key", nullptr, {"-resume"}, true, "is not the one the interrupted run used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Scratch dir(op.file_name, op.start);
    const std::string& path = dir.file;
    ASSERT_EQ(RunKilledAt(Bind(op.args, path), path, 15).status, kKilled);
    ASSERT_TRUE(FileExists(dir.path() + "/quarn.lck"));
    if (c.meddle != nullptr) c.meddle(path);
    const std::string before = ReadFile(path), record = ReadFile(path + ".progress");
    std::vector<std::string> args = Bind(op.args, path);
    if (c.other_key) args = Args({{"-dbfile", path}, OutKey(key_b_)});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = RunBlockseal(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(path) == before) << "the file was written";
    EXPECT_TRUE(ReadFile(path + ".progress") == record) << "the record was changed";
  }

  const Scratch dir(op.file_name, op.start);
  const std::string& path = dir.file;
  ASSERT_EQ(RunKilledAt(Bind(op.args, path), path, 30).status, kKilled);
  const RunResult check =
      RunBlockseal({"-check", path, "-inkeyfile", key_a_, "-inuser", kAdmin, "-inpass", kPassword});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("Warning: a progress record is pending"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("That run was encrypting it under key ID KEY-A-2024"), std::string::npos)
      << check.out;
  // Another program's record is reported as such, not read as blockseal's.
  {
    const std::string own = ReadFile(path + ".progress");
    std::string other = own;
    other[12] = 2;  // the program that wrote it
    uint8_t sum[8];
    dbformat::StoreU64(
        sum, dbformat::ProgressChecksum(reinterpret_cast<const uint8_t*>(other.data()), 210), true);
    other.replace(210, 8, reinterpret_cast<const char*>(sum), 8);
    WriteFile(path + ".progress", other);
    const RunResult foreign = RunBlockseal(
        {"-check", path, "-inkeyfile", key_a_, "-inuser", kAdmin, "-inpass", kPassword});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.out.find("of another program is pending"), std::string::npos) << foreign.out;
    EXPECT_EQ(foreign.out.find("That run was"), std::string::npos) << foreign.out;
    WriteFile(path + ".progress", own);
  }
  // A rollback killed part-way can only be completed as a rollback. It is
  // killed in the record's writes: before its first state, it only puts
  // back the sectors in flight, as many as the killed run left.
  ASSERT_EQ(RunKilledAt(With(Bind(op.args, path), "-rollback"), path + ".progress", 4).status,
            kKilled);
  const std::string before = ReadFile(path);
  const RunResult r = RunBlockseal(With(Bind(op.args, path), "-resume"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a rollback was under way"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFile(path) == before);
  // With no record, -resume says there is nothing to do.
  TempDir clean;
  const std::string fresh = clean / "QUARN.DAT";
  WriteFile(fresh, plain_);
  const RunResult none = RunBlockseal(With(Bind(op.args, fresh), "-resume"));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("there is no interrupted run"), std::string::npos) << none.err;
  EXPECT_TRUE(ReadFile(fresh) == plain_);
}

// Another keyfile may hold another key under the ID the interrupted run
// used: the blocks themselves refuse it before anything is written, for the
// key a resume decrypts with, the key it encrypts with, and the key a
// rollback decrypts with. The right keys then complete the run. A fresh
// run that decrypts with such a key is refused too.
TEST_F(Crash, AnotherKeyUnderTheSameIdIsRefused) {
  KeyfileKey impostor = KeyA();
  impostor.key = zan_test::TestKey(7, 32);
  const std::string fake_a = WriteKeyfileV1(keys_, "fake-a.key", impostor);
  const std::vector<Operation> ops = Operations();
  struct Case {
    const Operation& op;
    const char* option;
    std::vector<std::string> keys;  // the impostor in place of key A
  };
  std::vector<std::string> re_fake = InKey(fake_a);
  for (const std::string& a : OutKey(key_b_)) re_fake.push_back(a);
  // A journal's decryption reads it in the sub-blocks it was encrypted in.
  const std::string journal = Uninterrupted(ops[3]);
  const Operation decrypt_journal{"decrypt a journal", journal,
                                  Args({{"-jrnfile", "@"}, InKey(key_a_)}), "journal"};
  const Case cases[] = {
      {ops[0], "-resume", Args({{"-dbfile", "@"}, OutKey(fake_a)})},
      {ops[1], "-resume", Args({{"-dbfile", "@"}, InKey(fake_a)})},
      {ops[2], "-resume", Args({{"-dbfile", "@"}, re_fake})},
      {ops[0], "-rollback", Args({{"-dbfile", "@"}, OutKey(fake_a)})},
      {ops[3], "-resume", Args({{"-jrnfile", "@"}, OutKey(fake_a)})},
      {decrypt_journal, "-resume", Args({{"-jrnfile", "@"}, InKey(fake_a)})},
      {decrypt_journal, "-rollback", Args({{"-jrnfile", "@"}, InKey(fake_a)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op.what) + " " + c.option);
    const Scratch dir(c.op.file_name, c.op.start);
    const std::string& path = dir.file;
    ASSERT_EQ(RunKilledAt(Bind(c.op.args, path), path, 30).status, kKilled);
    const std::string before = ReadFile(path), record = ReadFile(path + ".progress");
    const RunResult refused = RunBlockseal(With(Bind(c.keys, path), c.option));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("is not the key that run used. Nothing was changed."),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(ReadFile(path) == before) << "the file was written";
    EXPECT_TRUE(ReadFile(path + ".progress") == record) << "the record was changed";
    const RunResult r = RunBlockseal(With(Bind(c.op.args, path), c.option));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string want = std::string(c.option) == "-resume" ? Uninterrupted(c.op) : c.op.start;
    ExpectFinished(dir.path(), path, want, c.op.what);
  }

  // A fresh run that decrypts is refused alike, for a database and a
  // journal.
  const struct {
    const char* what;
    std::string start;
    const char* file_option;
    std::string file_name;
  } fresh[] = {{"database", encrypted_, "-dbfile", "QUARN.DAT"},
               {"journal", journal, "-jrnfile", "journal"}};
  for (const auto& f : fresh) {
    SCOPED_TRACE(std::string("decrypting a ") + f.what);
    const Scratch dir(f.file_name, f.start);
    const std::string& path = dir.file;
    const RunResult r = RunBlockseal(Args({{f.file_option, path}, InKey(fake_a)}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("it is not the key the file is encrypted with. Nothing was changed."),
              std::string::npos)
        << r.err;
    ExpectFinished(dir.path(), path, f.start, f.what);
  }
}

// At a terminal the record is reported and a menu offers the choices;
// Quit leaves everything as it is.
TEST_F(Crash, InteractiveMenu) {
  const Operation op = Operations()[0];  // encrypting under key A
  const std::string want = Uninterrupted(op);
  for (const char* answer : {"3", "1", "2"}) {
    SCOPED_TRACE(std::string("answer ") + answer);
    const Scratch dir(op.file_name, op.start);
    const std::string& path = dir.file;
    ASSERT_EQ(RunKilledAt(Bind(op.args, path), path, 20).status, kKilled);
    const std::string before = ReadFile(path);
    PtySession s;
    PtySession::Options o;
    o.argv = {BlocksealPath(), path};
    ASSERT_TRUE(s.Start(o));
    ASSERT_TRUE(s.ReadUntil("Select: ")) << s.Output();
    ASSERT_TRUE(s.Write(std::string(answer) + "\n"));
    if (std::string(answer) != "3") {
      ASSERT_TRUE(s.ReadUntil("Keyfile: ")) << s.Output();
      ASSERT_TRUE(s.Write(key_a_ + "\n"));
      ASSERT_TRUE(s.ReadUntil("Username: ")) << s.Output();
      ASSERT_TRUE(s.Write(std::string(kAdmin) + "\n"));
      ASSERT_TRUE(s.ReadUntil("Password: ")) << s.Output();
      ASSERT_TRUE(s.Write(std::string(kPassword) + "\n"));
    }
    EXPECT_EQ(s.Wait(), 0) << s.Output();
    const std::string out = PtySession::Lf(s.Output());
    EXPECT_TRUE(std::regex_search(
        out, std::regex("That run was encrypting it under key ID KEY-A-2024; 1[0-9] of 63 blocks "
                        "had been converted\\.\n\n1\\) Resume the interrupted run\n2\\) Roll "
                        "the file back to its state before it\n3\\) Quit\n\nSelect: ")))
        << out;
    if (std::string(answer) == "3") {
      EXPECT_TRUE(ReadFile(path) == before);
      EXPECT_TRUE(FileExists(path + ".progress"));
    } else {
      ExpectFinished(dir.path(), path, std::string(answer) == "1" ? want : op.start, answer);
    }
  }
}

}  // namespace
}  // namespace blockseal_test
