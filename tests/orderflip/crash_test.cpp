// orderflip killed part-way (SIGKILL in the middle of a chosen write, which
// is left torn), then run again: with -resume the file ends exactly as an
// uninterrupted conversion leaves it, with -rollback exactly as it was; a
// kill during the resume or the rollback itself changes neither. Without an
// option, or with a record that does not fit the file, nothing is written.
// The build with a window of two blocks gives a small file many batches,
// and big string blocks referred to from before, inside and after the
// window that refers to them. Every other kill point is taken once more as
// a power cut (see meddle.cpp): the sectors written since the last sync of
// the file and of its record are each kept or lost.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "dbgen.h"
#include "keyfile_builder.h"
#include "orderflip_run.h"
#include "progress_file.h"
#include "progress_record.h"
#include "pty_session.h"

namespace orderflip_test {
namespace {

using dbgen::ByteOrder;

constexpr int kKilled = 128 + 9;

// Whether two files hold the same bytes, read a piece at a time.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}
constexpr int kNoKill = 0;

// The kill points of a run in turn: each of its writes, every other one
// twice, the second time as a power cut drawn from a seed of its own.
struct KillPoint {
  long nth;
  uint64_t power_loss = 0;  // 0: a kill alone

  void Next() {
    if (power_loss == 0 && nth % 2 == 0) {
      power_loss = static_cast<uint64_t>(nth);
    } else {
      ++nth;
      power_loss = 0;
    }
  }
  std::string What() const {
    return "killed at write " + std::to_string(nth) + (power_loss != 0 ? " by a power cut" : "");
  }
};

class Crash : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    char real[PATH_MAX];
    ASSERT_NE(realpath(Path("").c_str(), real), nullptr);
    file_ = std::string(real) + "/db";
    record_ = file_ + ".progress";
  }

  // A database of 4 KiB blocks (or those of `size_index`); encrypted when
  // `encrypted`.
  void Make(bool encrypted, uint32_t size_index = 1) {
    dbgen::Options o;
    o.size_index = size_index;
    o.blocks = 90;
    o.seed = 77;
    if (encrypted) {
      o.key = Key(32, 5);
      o.key_id = "CRASHKEY";
      keyfile_ = Path("keys");
      ASSERT_TRUE(zan_test::WriteKeyfile(
          keyfile_, zan_test::KeyfileV2({{o.key_id, o.key, "database key for tests"}},
                                        {{"admin", "pass word", 40, 16}})));
    }
    db_ = std::make_unique<dbgen::Database>(o);
    Reset();
    source_ = ReadFile(file_);
  }

  // The file as it was, and no record.
  void Reset() {
    if (!source_.empty()) {
      WriteFileBytes(file_, source_);
    } else {
      std::string error;
      ASSERT_TRUE(db_->WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    }
    unlink(record_.c_str());
  }

  // Runs `args` (the file last), killed in the `nth` write to the file
  // (kNoKill: not at all), through the small build; answers the keyfile
  // prompts of an encrypted database. Returns the exit status; *out gets
  // what the program wrote. `program` runs instead of the small build
  // (plain databases only); max_rss_kb_ gets the memory it held. With
  // `kill_path`, the kill comes in the nth write to that file instead. With
  // power_loss_ set, the kill is a power cut drawn from that seed.
  int Run(std::vector<std::string> args, long nth, std::string* out = nullptr,
          const std::string& program = ORDERFLIP_SMALL_BINARY, const std::string& kill_path = "") {
    args.push_back(file_);
    std::vector<std::string> env;
    if (nth != kNoKill) {
      env = {std::string("LD_PRELOAD=") + MEDDLE_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0",
             "ZAN_MEDDLE_KILL_PATH=" + (kill_path.empty() ? file_ : kill_path),
             "ZAN_MEDDLE_KILL_AT_WRITE=" + std::to_string(nth)};
      if (power_loss_ != 0) env.push_back("ZAN_MEDDLE_POWER_LOSS=" + std::to_string(power_loss_));
    }
    if (keyfile_.empty()) {
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      const Result r = RunOrderflip(args, "", 0, program);
      max_rss_kb_ = r.max_rss_kb;
      for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "ZAN_MEDDLE_KILL_PATH",
                               "ZAN_MEDDLE_KILL_AT_WRITE", "ZAN_MEDDLE_POWER_LOSS"})
        unsetenv(name);
      if (out != nullptr) *out = r.out;
      return r.status;
    }
    PtySession s;
    PtySession::Options po;
    po.argv = {ORDERFLIP_SMALL_BINARY};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = env;
    po.capture_stdout = true;
    std::string error;
    EXPECT_TRUE(s.Start(po, &error)) << error;
    if (s.ReadUntil("Keyfile: ")) {
      s.Write(keyfile_ + "\n");
      EXPECT_TRUE(s.ReadUntil("Username: ")) << s.Output();
      s.Write("admin\n");
      EXPECT_TRUE(s.ReadUntil("Password: ")) << s.Output();
      EXPECT_TRUE(s.WaitForEcho(false));
      s.Write("pass word\n");
    }
    const int status = s.Wait(60000);
    // What the program wrote to standard output, then what reached the
    // terminal (prompts, errors).
    if (out != nullptr) *out = s.Stdout() + s.Output();
    return status;
  }

  ::testing::AssertionResult Converted() {
    return MatchesRendering(file_, *db_, orderflip_test::Converted(ByteOrder::kBig));
  }

  // Kills the conversion at each of its writes in turn and takes it up
  // again: resumed, or (every third kill point) rolled back; the rollbacks
  // and every fourth resume are killed too and taken up once more, by the
  // same kind of crash. A resumed file must equal `converted` when given,
  // else the rendering. Returns the number of kill points; power_cuts_ gets
  // the number of them taken again as power cuts.
  int KillEverywhere(const std::vector<uint8_t>& converted = {}) {
    int points = 0;
    power_cuts_ = 0;
    const char* from = std::getenv("CRASH_FROM");  // to look at one kill point
    for (KillPoint k{from != nullptr ? std::atol(from) : 1};; k.Next()) {
      SCOPED_TRACE(k.What());
      const long nth = k.nth;
      power_loss_ = k.power_loss;
      Reset();
      std::string out;
      const int status = Run({"-b"}, nth, &out);
      if (status == 0) break;  // fewer writes than that
      EXPECT_EQ(status, kKilled) << out;
      if (status != kKilled) break;
      ++(k.power_loss == 0 ? points : power_cuts_);
      const bool rollback = nth % 3 == 0;
      const char* option = rollback ? "-rollback" : "-resume";
      // Killed again: a resume at every fourth point in one of its first
      // windows (its first write restores the batch that was in flight), a
      // rollback at every point anywhere, its big string blocks too.
      int again = kKilled;
      if (rollback || nth % 4 == 0) {
        const long again_at = rollback ? 2 + (nth * 7) % 60 : 2 + nth % 5;
        again = Run({option}, again_at, &out);  // 0: done before that write
        EXPECT_TRUE(again == kKilled || again == 0) << out;
      }
      if (again == kKilled) {
        EXPECT_EQ(Run({option}, kNoKill, &out), 0) << out;
      }
      EXPECT_NE(access(record_.c_str(), F_OK), 0) << "record left";
      if (rollback) {
        EXPECT_TRUE(ReadFile(file_) == source_)
            << MatchesRendering(file_, *db_, Source(ByteOrder::kLittle)).message();
      } else if (!converted.empty()) {
        EXPECT_TRUE(ReadFile(file_) == converted) << "resumed run differs";
      } else {
        EXPECT_TRUE(Converted());
      }
      if (HasFatalFailure() || points > 200) break;
    }
    power_loss_ = 0;
    return points;
  }

  std::unique_ptr<dbgen::Database> db_;
  std::string file_;
  std::string record_;
  std::string keyfile_;
  std::vector<uint8_t> source_;
  long max_rss_kb_ = 0;
  uint64_t power_loss_ = 0;  // the seed of the power cut the kills are (0: none)
  int power_cuts_ = 0;
};

// Plain and encrypted databases alike, and blocks of 64 KiB, whose big
// string blocks span 128 sectors each.
struct CrashCase {
  bool encrypted;
  uint32_t size_index;
};
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << (c.encrypted ? "encrypted" : "plain") << ", size index " << c.size_index;
}
class CrashAtEveryWrite : public Crash, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashAtEveryWrite, ResumesOrRollsBack) {
  Make(GetParam().encrypted, GetParam().size_index);
  // The uninterrupted run of the small build, for reference.
  std::string out;
  ASSERT_EQ(Run({"-b"}, kNoKill, &out), 0) << out;
  ASSERT_TRUE(Converted());
  const int points = KillEverywhere();
  std::printf("%d kill points, %d of them again as power cuts\n", points, power_cuts_);
  EXPECT_GE(points, 30);
}

INSTANTIATE_TEST_SUITE_P(Databases, CrashAtEveryWrite,
                         ::testing::Values(CrashCase{false, 1}, CrashCase{true, 1},
                                           CrashCase{false, 5}),
                         [](const auto& info) {
                           return std::string(info.param.encrypted ? "Encrypted" : "Plain") +
                                  (info.param.size_index == 1 ? "" : "64KiB");
                         });

// A long run notes the prints of every write (those of every big string
// block it reaches from behind among them) and a few bytes of each block, but
// only those written since the file was last synced stay of use: the record
// is compacted at each sync, so it stays small, and taking the run up reads
// its notes a chunk at a time, in about a fresh run's memory (1 MiB
// windows, the file synced after every 2 MiB written, killed at about 90 %:
// some 9 MiB of notes without compaction). The database is made by a child process: a program
// started from this one counts this one's memory as its own until it
// starts, so this one stays small.
TEST_F(Crash, ALongRunKeepsItsRecordSmall) {
  const auto make = [this] {
    const pid_t pid = fork();
    if (pid == 0) {
      dbgen::Options o;
      o.size_index = 1;
      o.blocks = 40000;
      o.seed = 78;
      const dbgen::Database db(o);
      std::string error;
      _exit(db.WriteFile(file_, Source(ByteOrder::kLittle), &error) ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status == 0;
  };
  ASSERT_TRUE(make());
  std::string out;
  ASSERT_EQ(Run({"-b"}, kNoKill, &out, ORDERFLIP_NOTES_BINARY), 0) << out;
  const long fresh_kb = max_rss_kb_;
  const std::string converted = Path("converted");
  ASSERT_EQ(rename(file_.c_str(), converted.c_str()), 0);
  ASSERT_TRUE(make());
  ASSERT_EQ(Run({"-b"}, 2400, &out, ORDERFLIP_NOTES_BINARY), kKilled) << out;
  uint64_t notes = 0;
  {
    dbformat::ProgressFile record;
    std::string why;
    ASSERT_EQ(record.Load(record_, &why), dbformat::ProgressFile::kLoaded) << why;
    notes = record.current().notes_length;
  }
  // The notes of 2 MiB written at most since the last compaction, which kept
  // little: the marks of the big string blocks converted.
  EXPECT_LT(notes, 3u << 19);
  EXPECT_NE(access((record_ + ".new").c_str(), F_OK), 0) << "new copy of the record left";
  ASSERT_EQ(Run({"-resume"}, kNoKill, &out, ORDERFLIP_NOTES_BINARY), 0) << out;
  EXPECT_LT(max_rss_kb_, fresh_kb + 4096) << "fresh run " << fresh_kb << " KiB";
  EXPECT_TRUE(SameBytes(file_, converted)) << "resumed run differs";
}

// Killed in any write to the progress record, or to the new copy a
// compaction makes of it (the small build compacts after every 4 KiB of
// notes): the run is completed by -resume, or, killed before its record
// was in place, had not touched the file. No copy of the record is left.
TEST_F(Crash, KilledWhileItsRecordIsWritten) {
  Make(false);
  int points = 0;
  for (const std::string& path : {record_ + ".new", record_}) {
    for (KillPoint k{1};; k.Next()) {
      SCOPED_TRACE(path + ", " + k.What());
      power_loss_ = k.power_loss;
      Reset();
      std::string out;
      const int status = Run({"-b"}, k.nth, &out, ORDERFLIP_SMALL_BINARY, path);
      if (status == 0) break;  // fewer writes than that
      ASSERT_EQ(status, kKilled) << out;
      ++(k.power_loss == 0 ? points : power_cuts_);
      const int resumed = Run({"-resume"}, kNoKill, &out);
      if (resumed == 1 && out.find("there is no interrupted conversion") != std::string::npos) {
        EXPECT_TRUE(ReadFile(file_) == source_) << "changed without a record";
        ASSERT_EQ(Run({"-b"}, kNoKill, &out), 0) << out;
      } else {
        ASSERT_EQ(resumed, 0) << out;
      }
      EXPECT_TRUE(Converted());
      EXPECT_NE(access(record_.c_str(), F_OK), 0) << "record left";
      EXPECT_NE(access((record_ + ".new").c_str(), F_OK), 0) << "copy of the record left";
      if (HasFailure()) return;
    }
  }
  std::printf("%d kill points, %d of them again as power cuts\n", points, power_cuts_);
  EXPECT_GE(points, 30);
}

// A bad block (its node area would end past the block) is left as it was;
// read in the other order it would pass for a good one. Completing or
// undoing the run must leave it alone too.
TEST_F(Crash, BadBlockStaysAsItWas) {
  Make(false);
  const uint32_t bad = db_->BlocksOfKind(dbgen::BlockKind::kData).at(2);
  std::vector<uint8_t> block = ReadBlock(file_, bad, db_->block_size());
  // Data length 0x01000000 little-endian: 1 read the other way.
  block[0] = block[1] = block[2] = 0;
  block[3] = 1;
  WriteBlock(file_, bad, block);
  source_ = ReadFile(file_);
  std::string out;
  ASSERT_EQ(Run({"-b"}, kNoKill, &out), 0) << out;
  EXPECT_NE(out.find("Skip a bad block, block #" + std::to_string(bad)), std::string::npos) << out;
  const std::vector<uint8_t> converted = ReadFile(file_);
  EXPECT_TRUE(ReadBlock(file_, bad, db_->block_size()) == block);
  EXPECT_GE(KillEverywhere(converted), 30);
}

// With a record beside the file, nothing is written unless the user says
// what to do, and only with a record that belongs to the file; -check
// reports it.
TEST_F(Crash, RecordsThatDoNotServeAreRefused) {
  Make(false);
  ASSERT_EQ(Run({"-b"}, 20, nullptr), kKilled);
  const std::vector<uint8_t> killed = ReadFile(file_);
  const std::vector<uint8_t> record = ReadFile(record_);
  std::string out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    void (*damage)(std::vector<uint8_t>*);  // what becomes of the record
    const char* message;
  };
  const Case cases[] = {
      {"no option", {"-b"}, nullptr, "Run orderflip -resume "},
      {"toggle form", {}, nullptr, "Run orderflip -resume "},
      {"check", {"-check"}, nullptr, "Warning: a progress record "},
      {"damaged identity",
       {"-resume"},
       [](std::vector<uint8_t>* r) { (*r)[40] ^= 1; },
       "cannot be used: checksum mismatch (damaged)"},
      {"both slots damaged",
       {"-rollback"},
       [](std::vector<uint8_t>* r) {
         for (size_t at = 4096; at + 4096 <= r->size(); at += 4096) (*r)[at + 20] ^= 1;
       },
       "cannot be used: neither of its two states is intact"},
      {"another tool's record",
       {"-resume"},
       [](std::vector<uint8_t>* r) {
         (*r)[12] = 1;  // the tool
         dbformat::StoreU64(r->data() + 210, dbformat::ProgressChecksum(r->data(), 210), true);
       },
       "was not left by orderflip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> changed = record;
    if (c.damage != nullptr) c.damage(&changed);
    WriteFileBytes(record_, changed);
    EXPECT_EQ(Run(c.args, kNoKill, &out), 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_TRUE(ReadFile(file_) == killed) << "file changed";
  }

  // The record of this file beside another one, of the same size.
  const std::string other = Path("other");
  WriteFileBytes(other, killed);
  WriteFileBytes(other + ".progress", record);
  const Result r = RunOrderflip({"-resume", other}, "", 0, ORDERFLIP_SMALL_BINARY);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("does not belong to this file: it was written for another file"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ReadFile(other) == killed);

  // Nothing to take up.
  WriteFileBytes(record_, record);
  ASSERT_EQ(Run({"-resume"}, kNoKill, &out), 0) << out;
  EXPECT_EQ(Run({"-rollback"}, kNoKill, &out), 1);
  EXPECT_NE(out.find("there is no interrupted conversion"), std::string::npos) << out;
}

// Another keyfile may hold another key under the database's key ID: a run
// with it, fresh or taking up an interrupted one, is refused before it
// converts anything, and the right key then completes the run.
TEST_F(Crash, AnotherKeyUnderTheSameIdIsRefused) {
  Make(true);
  const std::string right = keyfile_;
  const std::string impostor = Path("impostor");
  ASSERT_TRUE(zan_test::WriteKeyfile(
      impostor, zan_test::KeyfileV2({{"CRASHKEY", Key(32, 9), "another key, same ID"}},
                                    {{"admin", "pass word", 40, 16}})));
  std::string out;
  keyfile_ = impostor;
  EXPECT_EQ(Run({"-b"}, kNoKill, &out), 1) << out;
  EXPECT_NE(out.find("it is not the key the database is encrypted with"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(file_) == source_) << "file changed";
  EXPECT_NE(access(record_.c_str(), F_OK), 0) << "record left";

  for (const char* option : {"-resume", "-rollback"}) {
    SCOPED_TRACE(option);
    Reset();
    keyfile_ = right;
    ASSERT_EQ(Run({"-b"}, 20, nullptr), kKilled);
    keyfile_ = impostor;
    EXPECT_EQ(Run({option}, kNoKill, &out), 1) << out;
    EXPECT_NE(out.find("it is not the key the database is encrypted with"), std::string::npos)
        << out;
    EXPECT_EQ(access(record_.c_str(), F_OK), 0) << "record gone";
    keyfile_ = right;
    EXPECT_EQ(Run({option}, kNoKill, &out), 0) << out;
    if (std::string(option) == "-resume") {
      EXPECT_TRUE(Converted());
    } else {
      EXPECT_TRUE(ReadFile(file_) == source_);
    }
  }
}

// At a terminal the user chooses: Quit leaves everything, Roll back undoes.
TEST_F(Crash, MenuAtTheTerminal) {
  Make(false);
  ASSERT_EQ(Run({"-b"}, 30, nullptr), kKilled);
  const std::vector<uint8_t> killed = ReadFile(file_);
  for (const char* answer : {"3\n", "2\n"}) {
    PtySession s;
    PtySession::Options po;
    po.argv = {ORDERFLIP_SMALL_BINARY, "-b", file_};
    std::string error;
    ASSERT_TRUE(s.Start(po, &error)) << error;
    ASSERT_TRUE(s.ReadUntil("Select: ")) << s.Output();
    s.Write(answer);
    EXPECT_EQ(s.Wait(60000), 0) << s.Output();
    if (answer[0] == '3') {
      EXPECT_TRUE(ReadFile(file_) == killed);
      EXPECT_EQ(access(record_.c_str(), F_OK), 0);
    } else {
      EXPECT_NE(s.Output().find("Rolled back"), std::string::npos) << s.Output();
      EXPECT_TRUE(ReadFile(file_) == source_);
      EXPECT_NE(access(record_.c_str(), F_OK), 0);
    }
  }
}

}  // namespace
}  // namespace orderflip_test
