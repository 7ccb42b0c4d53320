// Key recovery from keyfiles, run through keyfile_probe under a real
// pseudo-terminal. The keyfiles are built with OpenSSL's PBKDF2 and key wrap
// (keyfile_builder.h), independent of the library under test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keyfile_builder.h"
#include "pty_session.h"
#include "temp_files.h"
#include "vector_file.h"

namespace {

// ---- Keyfile construction ------------------------------------------------

// The shared builder (keyfile_builder.h) under short names; Item and Str
// also spell out the malformed keyfiles below item by item.
using zan_test::AdmRecord;
using Admin = zan_test::KeyfileAdmin;

// An item is a two-byte length, low byte first, followed by the data, as the hand-made overlong
// item in the malformed cases spells out.
std::string Item(const std::string& data) { return zan_test::KeyfileItem(data); }

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 3394 wrap of a single 8-byte block (which EVP's wrap refuses), from
// OpenSSL's raw AES; used to build a keyfile holding a too-short key.
Bytes WrapOneBlock(const Bytes& kek, const Bytes& key8) {
  // `a` is the wrap's check register and `r` the key half; each pass encrypts the two joined as
  // one 16-byte block. `key8` must hold 8 bytes, since that many are copied from it.
  unsigned char b[16], a[8];
  // The standard's initial value, which unwrapping compares against to tell a right key from a
  // wrong one.
  std::memset(a, 0xA6, 8);
  Bytes r = key8;
  for (int j = 0; j <= 5; ++j) {
    std::memcpy(b, a, 8);
    std::memcpy(b + 8, r.data(), 8);
    const Bytes e = zan_test::AesBlock(kek, b, true);
    std::memcpy(a, e.data(), 8);
    // The step counter is n * j + i, which for a single block is j + 1, so it runs from 1 to 6. It
    // is a big-endian 64-bit number, hence the XOR into the last byte alone.
    a[7] ^= (unsigned char)(j + 1);
    std::memcpy(r.data(), e.data() + 8, 8);
  }
  Bytes out(16);
  std::memcpy(out.data(), a, 8);
  std::memcpy(out.data() + 8, r.data(), 8);
  return out;
}

// The encryption and decryption of a zero block under `key`, as keyfile_probe
// prints them.
std::string ZeroBlockEnc(const Bytes& key) {
  // A zero block serves as a fingerprint of the key: the probe prints the same value from the
  // schedule it recovered, so the tests compare keys without the probe printing one.
  const unsigned char zero[16] = {0};
  return ToHex(zan_test::AesBlock(key, zero, true));
}

std::string ZeroBlockDec(const Bytes& key) {
  const unsigned char zero[16] = {0};
  return ToHex(zan_test::AesBlock(key, zero, false));
}

// Byte i is seed + 17 * i modulo 256, so seed 0x10 gives 0x10, 0x21, 0x32 and so on. The bytes are
// reproducible and do not repeat within a key of the lengths used here.
Bytes MakeKey(size_t len, unsigned char seed) {
  Bytes k(len);
  for (size_t i = 0; i < len; ++i) k[i] = (unsigned char)(seed + 17 * i);
  return k;
}

// A version 1.0 keyfile for `key` under `key_id`.
std::string V1(const std::string& key_id, const Bytes& key, const std::vector<Admin>& admins) {
  return zan_test::KeyfileV1({key_id, key, ""}, admins);
}

// A KEY record with an empty reserved item.
std::string KeyRecord(const std::string& id, const Bytes& key, const Bytes& master,
                      const std::string& description = "a key") {
  return zan_test::KeyRecord({id, key, description}, master);
}

// The stored names have a capital letter and the tests mostly log in with another casing, so
// matching that heeds case would show up.
const Admin kAlice{"Alice", "wonderland", 1000, 32, "NaCl-salt"};
const Admin kBob{"Bob", "builder", 50, 16, "pepper"};
// The two database keys and the master key are 32, 16 and 24 bytes long, so the shared records
// cover all three AES key lengths.
const Bytes kDbKeyA = MakeKey(32, 0x10);
const Bytes kDbKeyB = MakeKey(16, 0x40);
const Bytes kMaster = MakeKey(24, 0x70);

// ---- Running the probe ----------------------------------------------------

struct Outcome {
  // Holds -1 until Finish stores the probe's exit status.
  int status = -1;
  std::string out, err, terminal;
};

// Each test runs the probe as a separate process. Write puts a keyfile in the test's directory,
// Start launches the probe, the test may then answer prompts, and Finish waits and gathers status
// and output. Probe joins Start and Finish for runs without typing, and Options builds the command
// line for those.
class Keyfile : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    zan_test::WriteFile(path, bytes);
    return path;
  }

  // Starts the probe with standard output and error on pipes.
  void Start(PtySession* s, std::vector<std::string> args) {
    PtySession::Options o;
    o.argv = {ZAN_KEYFILE_PROBE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // With the two streams on pipes, what is left on the terminal is the echo of typed input. That
    // lets tests check prompts exactly and look for an echoed password separately.
    o.capture_stdout = o.capture_stderr = true;
    std::string error;
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on, and
    // its own checks then fail too.
    ASSERT_TRUE(s->Start(o, &error)) << error;
  }

  Outcome Finish(PtySession* s) {
    Outcome r;
    r.status = s->Wait(60000);
    r.out = s->Stdout();
    r.err = s->Stderr();
    r.terminal = s->Output();
    return r;
  }

  // A run that needs no typing.
  Outcome Probe(std::vector<std::string> args) {
    PtySession s;
    Start(&s, args);
    return Finish(&s);
  }

  // blockseal's command-line form for one direction, all values given.
  Outcome Options(int direction, const std::string& id, const std::string& keyfile,
                  const std::string& user, const std::string& pass) {
    // Direction 0 reads the in* options and the other direction the out* ones. All three values
    // are passed even when empty, so an empty user counts as given and is refused rather than
    // prompted for. An empty ID becomes "-", which the probe turns back into length 0.
    const std::string p = direction == 0 ? "in" : "out";
    return Probe({"blockseal", std::to_string(direction), id.empty() ? "-" : id, "interactive=0",
                  p + "keyfile=" + keyfile, p + "user=" + user, p + "pass=" + pass});
  }

  // gtest builds a new fixture for each test, so names such as "v1" can be reused from one test to
  // the next.
  zan_test::TempDir dir_;
};

// The whole standard output of a successful blockseal run. Direction 0 yields both schedules and
// so a "dec" line; the output direction builds an encryption schedule alone. The last line makes
// every such comparison check that the terminal settings were restored.
std::string Success(const std::string& id, const Bytes& key, bool with_dec) {
  std::string s = "result=1\nid=" + id + "\nenc=" + ZeroBlockEnc(key) + "\n";
  if (with_dec) s += "dec=" + ZeroBlockDec(key) + "\n";
  return s + "termios=same\n";
}

// ---- Version 1.0 ----------------------------------------------------------

TEST_F(Keyfile, Version1RecoversTheKeyForAnyAdministratorIgnoringCase) {
  // Bob's record is the second one, so finding him means passing over Alice's, and "bOB" differs
  // from the stored name in the case of each letter.
  std::string kf = Write("v1", V1("DBKEY-1", kDbKeyA, {kAlice, kBob}));
  Outcome r = Options(0, "DBKEY-1", kf, "bOB", "builder");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Success("DBKEY-1", kDbKeyA, true));
  EXPECT_EQ(r.err, "");
  // Output direction: the keyfile's key must differ from the file's.
  r = Options(1, "OTHER", kf, "alice", "wonderland");
  EXPECT_EQ(r.out, Success("DBKEY-1", kDbKeyA, false));
  // With no file key ID there is nothing the keyfile's key could clash with, so it is accepted.
  r = Options(1, "", kf, "ALICE", "wonderland");
  EXPECT_EQ(r.out, Success("DBKEY-1", kDbKeyA, false));
}

// Each row differs from a working call in one respect. "Alic" is a prefix of a stored name, so a
// comparison that stops early would wrongly match, and "Wonderland" shows that passwords, unlike
// names, are case-sensitive.
TEST_F(Keyfile, Version1Refusals) {
  std::string kf = Write("v1", V1("DBKEY-1", kDbKeyA, {kAlice, kBob}));
  struct Case {
    int direction;
    std::string id, user, pass, err;
  } cases[] = {
      {0, "DBKEY-2", "Alice", "wonderland",
       "The decryption key in the keyfile\n(key ID = DBKEY-1)\ndoes not match that specified in "
       "the database or journal file header block\n(key ID = DBKEY-2).\n"},
      {1, "DBKEY-1", "Alice", "wonderland",
       "The re-encryption key in the keyfile\n(key ID = DBKEY-1)\nmatches that already specified "
       "in the database or journal file header block\n(key ID = DBKEY-1).\n"},
      {0, "DBKEY-1", "Alic", "wonderland", "Key material for \"Alic\" not found in keyfile.\n"},
      {0, "DBKEY-1", "Alice", "Wonderland", "Password incorrect.\n"},
      {0, "DBKEY-1", "", "x", "Username is required.\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Options(c.direction, c.id, kf, c.user, c.pass);
    // A refusal is an ordinary result: the probe still runs to its end and reports the terminal
    // settings as unchanged.
    EXPECT_EQ(r.out, "result=0\ntermios=same\n") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  Outcome r = Options(0, "DBKEY-1", dir_ / "missing", "Alice", "wonderland");
  EXPECT_EQ(r.err, "Error opening keyfile.\n");
}

// Drives the three-prompt form. The same wrong password that blockseal reports as "Password
// incorrect." for a version 1.0 keyfile has a different text here, and the key ID mismatch speaks
// of the database alone.
TEST_F(Keyfile, OrderflipFormPromptsForEverythingAndHasItsOwnTexts) {
  std::string kf = Write("v1", V1("DBKEY-1", kDbKeyB, {kBob}));
  struct Case {
    std::string id, password, out, err;
  } cases[] = {
      {"DBKEY-1", "builder",
       "result=1\ninit=1\nenc=" + ZeroBlockEnc(kDbKeyB) + "\ndec=" + ZeroBlockDec(kDbKeyB) +
           "\ntermios=same\n",
       ""},
      {"DBKEY-1", "wrong", "result=0\ntermios=same\n",
       "Key decrypt failure.  Possible incorrect password\n"},
      {"DBKEY-9", "builder", "result=0\ntermios=same\n",
       "The decryption key in the keyfile\n(key ID = DBKEY-1)\ndoes not match that specified in "
       "the database header block\n(key ID = DBKEY-9).\n"},
  };
  for (const auto& c : cases) {
    PtySession s;
    Start(&s, {"orderflip", c.id});
    ASSERT_TRUE(s.ReadStderrUntil("Keyfile: "));
    s.Write(kf + "\n");
    ASSERT_TRUE(s.ReadStderrUntil("Username: "));
    s.Write("bob\n");
    ASSERT_TRUE(s.ReadStderrUntil("Password: "));
    // The password must not be typed until echo is off, or the terminal itself would echo it and
    // the check below would fail.
    ASSERT_TRUE(s.WaitForEcho(false));
    s.Write(c.password + "\n");
    Outcome r = Finish(&s);
    EXPECT_EQ(r.out, c.out);
    // The line break after "Password: " comes from the program, because the user's own newline is
    // not echoed at that prompt.
    EXPECT_EQ(r.err, "Keyfile: Username: Password: \n" + c.err);
    EXPECT_EQ(r.terminal.find(c.password), std::string::npos) << "password echoed";
  }
}

// ---- Version 2.0 ----------------------------------------------------------

TEST_F(Keyfile, Version2InputKeyThroughMasterKey) {
  // The password opens the user's ADM record, which gives the master key, which in turn opens the
  // KEY records. Those come first in the file, so they have to be remembered until the user's
  // record is reached. Alice's record follows Bob's to make the search go past another user's.
  std::string kf = Write("v2", Item("2.0") + KeyRecord("A", kDbKeyA, kMaster) +
                                   KeyRecord("B", kDbKeyB, kMaster) + AdmRecord(kBob, kMaster) +
                                   AdmRecord(kAlice, kMaster));
  Outcome r = Options(0, "B", kf, "ALICE", "wonderland");
  EXPECT_EQ(r.out, Success("B", kDbKeyB, true));
  EXPECT_EQ(r.err, "");
  r = Options(0, "A", kf, "alice", "wonderland!");
  EXPECT_EQ(r.err, "Key decrypt failure.  Possible incorrect password.\n");
  // A missing key is only reported at the user's ADM record; without one the
  // user is not found.
  r = Options(0, "C", kf, "bob", "builder");
  // Bob's password is right here, so the refusal concerns the absent key C and not the login.
  EXPECT_EQ(r.err,
            "The input keyfile does not contain the key specified in the database or journal "
            "file header block\n(key ID = C).\n");
  r = Options(0, "C", kf, "carol", "x");
  EXPECT_EQ(r.err, "Key material for \"carol\" not found in keyfile.\n");
}

TEST_F(Keyfile, Version2OutputKeyChoice) {
  // C is placed after Alice's ADM record on purpose: reading stops at that record, so C must not
  // be offered.
  std::string kf = Write("v2", Item("2.0") + KeyRecord("A", kDbKeyA, kMaster, "first key") +
                                   KeyRecord("B", kDbKeyB, kMaster, "second key") +
                                   AdmRecord(kAlice, kMaster) + KeyRecord("C", kDbKeyA, kMaster));
  // File encrypted with A: B is the only other key before the ADM record.
  Outcome r = Options(1, "A", kf, "alice", "wonderland");
  EXPECT_EQ(r.out, Success("B", kDbKeyB, false));
  // An empty standard error also shows that no question was asked, since a single candidate is
  // taken directly.
  EXPECT_EQ(r.err, "");

  // The table goes to standard output while the question "Select key: " goes to standard error, so
  // the two are compared separately below.
  const std::string listing =
      "The output keyfile contains multiple keys suitable for encrypting the database or "
      "journal file.\n\n   Key Id                                Description\n1) A  first key\n"
      "2) B  second key\n";
  // With no file key ID both A and B are candidates. The leading number of the answer decides and
  // the rest of the line is ignored; a number outside the list, an empty line or a letter ends the
  // dialogue without a second try.
  struct Case {
    std::string answer, out;
  } cases[] = {
      {"2\n", Success("B", kDbKeyB, false)},
      {"1 and the rest of the line\n", Success("A", kDbKeyA, false)},
      {"3\n", "result=0\ntermios=same\n"},  // C follows the ADM record
      {"\n", "result=0\ntermios=same\n"},
      {"x\n", "result=0\ntermios=same\n"},
  };
  for (const auto& c : cases) {
    PtySession s;
    Start(&s, {"blockseal", "1", "-", "interactive=0", "outkeyfile=" + kf, "outuser=Alice",
               "outpass=wonderland"});
    ASSERT_TRUE(s.ReadStderrUntil("Select key: "));
    s.Write(c.answer);
    Outcome r = Finish(&s);
    EXPECT_EQ(r.out, listing + c.out) << c.answer;
    EXPECT_EQ(r.err, "Select key: ") << c.answer;
  }
  // End of input at the question ends the dialogue.
  PtySession s;
  Start(&s, {"blockseal", "1", "-", "interactive=0", "outkeyfile=" + kf, "outuser=Alice",
             "outpass=wonderland"});
  ASSERT_TRUE(s.ReadStderrUntil("Select key: "));
  s.SendEof();
  EXPECT_EQ(Finish(&s).out, listing + "result=0\ntermios=same\n");

  // No candidate at all: the file already uses the keyfile's one key.
  std::string one =
      Write("one", Item("2.0") + KeyRecord("A", kDbKeyA, kMaster) + AdmRecord(kAlice, kMaster));
  r = Options(1, "A", one, "alice", "wonderland");
  EXPECT_EQ(r.err,
            "The output keyfile does not contain any keys suitable for encrypting the database "
            "or journal file.\n");
}

// Four is the largest number of candidates accepted; the malformed cases below show a fifth being
// refused. Picking the last one checks that the final table entry is usable.
TEST_F(Keyfile, FourCandidatesFillTheTableAndAreAllOffered) {
  std::string f = Item("2.0");
  // The ID's character code doubles as the seed, so the four keys differ and picking a neighbour
  // by mistake would show in the fingerprint.
  for (char id = 'A'; id <= 'D'; ++id)
    f += KeyRecord(std::string(1, id), MakeKey(16, (unsigned char)id), kMaster, "k");
  std::string kf = Write("four", f + AdmRecord(kAlice, kMaster));
  PtySession s;
  Start(&s, {"blockseal", "1", "-", "interactive=0", "outkeyfile=" + kf, "outuser=alice",
             "outpass=wonderland"});
  ASSERT_TRUE(s.ReadStderrUntil("Select key: "));
  s.Write("4\n");
  Outcome r = Finish(&s);
  EXPECT_NE(r.out.find("1) A  k\n2) B  k\n3) C  k\n4) D  k\n"), std::string::npos);
  EXPECT_NE(r.out.find(Success("D", MakeKey(16, 'D'), false)), std::string::npos);
}

// ---- The dialogue ----------------------------------------------------------

TEST_F(Keyfile, InteractivePromptsWithEchoOffForThePassword) {
  std::string kf =
      Write("v2", Item("2.0") + KeyRecord("A", kDbKeyA, kMaster) + AdmRecord(kAlice, kMaster));
  PtySession s;
  // In interactive mode the values on the command line are not used. Were they taken, the prompts
  // awaited below would not appear.
  Start(&s, {"blockseal", "0", "A", "interactive=1", "inuser=ignored", "inpass=ignored"});
  ASSERT_TRUE(s.ReadStderrUntil("Keyfile: "));
  EXPECT_TRUE(s.EchoOn());
  s.Write(kf + "\n");
  ASSERT_TRUE(s.ReadStderrUntil("Username: "));
  s.Write("alice\n");
  ASSERT_TRUE(s.ReadStderrUntil("Password: "));
  // Checked at once, without WaitForEcho: echo has to be off before the prompt is written, or a
  // quick typist's first characters would be shown.
  EXPECT_FALSE(s.EchoOn()) << "echo is off by the time the prompt shows";
  struct termios t;
  ASSERT_TRUE(s.GetTermios(&t));
  // Echo is the only thing given up: input still arrives by line, the interrupt key still works,
  // and the newline is not echoed separately.
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ISIG);
  EXPECT_FALSE(t.c_lflag & ECHONL);
  s.Write("wonderland\n");
  Outcome r = Finish(&s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Success("A", kDbKeyA, true));
  EXPECT_EQ(r.err, "Keyfile: Username: Password: \n");
  // Finding the user name proves that echoed input does reach this capture, which gives the
  // absence of the password its meaning.
  EXPECT_NE(r.terminal.find("alice"), std::string::npos);
  EXPECT_EQ(r.terminal.find("wonderland"), std::string::npos);
}

TEST_F(Keyfile, InterruptAtThePasswordPromptLeavesEchoOn) {
  PtySession s;
  Start(&s, {"orderflip", "K"});
  ASSERT_TRUE(s.ReadStderrUntil("Keyfile: "));
  // No such keyfile exists, and none is needed: all three prompts come before the file is opened.
  s.Write("kf\n");
  ASSERT_TRUE(s.ReadStderrUntil("Username: "));
  s.Write("bob\n");
  ASSERT_TRUE(s.ReadStderrUntil("Password: "));
  ASSERT_TRUE(s.WaitForEcho(false));
  struct termios t;
  ASSERT_TRUE(s.GetTermios(&t));
  // The interrupt character is taken from the terminal's own settings. As signals are still
  // enabled, the terminal turns it into SIGINT for the program instead of passing it on as input.
  s.Write(std::string(1, (char)t.c_cc[VINTR]));
  EXPECT_EQ(s.Wait(), 128 + SIGINT) << "the interrupt still ends the program";
  // The program died in the middle of the prompt, so echo can only be back on if it was restored
  // on the way out.
  EXPECT_TRUE(s.EchoOn());
}

TEST_F(Keyfile, CommandLineModeAsksOnlyForWhatIsMissing) {
  std::string kf = Write("v1", V1("K", kDbKeyB, {kBob}));
  PtySession s;
  Start(&s, {"blockseal", "1", "-", "interactive=0", "outkeyfile=" + kf, "outuser=bob"});
  ASSERT_TRUE(s.ReadStderrUntil("Password: "));
  ASSERT_TRUE(s.WaitForEcho(false));
  s.Write("builder\n");
  Outcome r = Finish(&s);
  // Values given on the command line are shown on standard output in place of their prompts, while
  // the password is asked for on standard error.
  EXPECT_EQ(r.out,
            "Using output keyfile " + kf + "\nUsername: bob\n" + Success("K", kDbKeyB, false));
  EXPECT_EQ(r.err, "Password: \n");

  PtySession u;
  Start(&u, {"blockseal", "0", "K", "interactive=0", "inkeyfile=" + kf, "inpass=builder"});
  ASSERT_TRUE(u.ReadStderrUntil("Username: "));
  u.Write("BOB\n");
  r = Finish(&u);
  EXPECT_EQ(r.out, "Using input keyfile " + kf + "\n" + Success("K", kDbKeyB, true));
  // No line break follows this prompt on standard error: echo is on, so the terminal shows the
  // user's own newline.
  EXPECT_EQ(r.err, "Username: ");
}

TEST_F(Keyfile, EndOfInputAtAnyPromptEndsTheDialogue) {
  std::string kf = Write("v1", V1("K", kDbKeyB, {kBob}));
  // `answered` is the number of prompts answered before input ends: 0 stops at the keyfile, 1 at
  // the user name, 2 at the password. Two answers are therefore enough for the array.
  for (int answered = 0; answered < 3; ++answered) {
    PtySession s;
    Start(&s, {"orderflip", "K"});
    const std::string answers[] = {kf + "\n", "bob\n"};
    const char* prompts[] = {"Keyfile: ", "Username: ", "Password: "};
    for (int i = 0; i < answered; ++i) {
      ASSERT_TRUE(s.ReadStderrUntil(prompts[i]));
      s.Write(answers[i]);
    }
    ASSERT_TRUE(s.ReadStderrUntil(prompts[answered]));
    // At the password prompt the end of input is sent after the switch to no echo, so the run also
    // checks that echo is restored on this path.
    if (answered == 2) {
      ASSERT_TRUE(s.WaitForEcho(false));
    }
    s.SendEof();
    Outcome r = Finish(&s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "result=0\ntermios=same\n") << "after " << answered << " answers";
  }
}

TEST_F(Keyfile, OverlongValuesAreRefused) {
  std::string kf = Write("v1", V1("K", kDbKeyB, {kBob}));
  // The two lengths straddle the limit: 512 characters are refused for length, while 511 get as
  // far as the password check and fail there.
  const std::string longer(512, 'p'), longest(511, 'p');
  Outcome r = Options(0, "K", kf, "bob", longer);
  EXPECT_EQ(r.err, "Password is too long (at most 511 characters).\n");
  r = Options(0, "K", kf, "bob", longest);
  EXPECT_EQ(r.err, "Password incorrect.\n") << "511 characters fit";
  r = Options(0, "K", kf, std::string(600, 'u'), "x");
  EXPECT_EQ(r.err, "Username is too long (at most 511 characters).\n");
  // The limit applies to the whole path, directory included.
  r = Options(0, "K", dir_ / std::string(600, 'k'), "bob", "x");
  EXPECT_EQ(r.err, "Keyfile name is too long (at most 511 characters).\n");

  // Typed at the terminal: the whole line is dropped, not left for the next
  // prompt.
  PtySession s;
  Start(&s, {"orderflip", "K"});
  ASSERT_TRUE(s.ReadStderrUntil("Keyfile: "));
  s.Write(std::string(700, 'k') + "\n");
  // Nothing more is typed, yet the run ends by itself: the overlong line ends the dialogue, and no
  // "Username: " prompt appears in the expected text.
  r = Finish(&s);
  EXPECT_EQ(r.err, "Keyfile: Keyfile name is too long (at most 511 characters).\n");
  EXPECT_EQ(r.out, "result=0\ntermios=same\n");
}

// ---- Malformed keyfiles ----------------------------------------------------

TEST_F(Keyfile, MalformedKeyfilesAreRefusedWithTheirMessage) {
  // A good record for Alice follows the defect in many of the rows, so the refusal can be put down
  // to the defect and not to an unknown user.
  const std::string adm = AdmRecord(kAlice, kMaster);
  // All five records carry the ID the test asks for, so each one is a candidate and the fifth
  // exceeds the table of four.
  std::string five_keys = Item("2.0");
  for (int i = 0; i < 5; ++i) five_keys += KeyRecord("A", kDbKeyA, kMaster);
  // The record is complete and in order except for the key length "20", which is not an AES key
  // length.
  std::string bad_kek = Item("2.0") + Item("ADM") + Item("Alice") + Item("10") + Item("s") +
                        Item("20") + Item(std::string(40, 'w'));
  // The length prefix is written by hand: 600 is 0x0258, so the bytes are 0x58 and then 0x02.
  std::string long_item = Item("2.0") + Item("KEY");
  long_item += (char)(600 & 0xFF);
  long_item += (char)(600 >> 8);
  long_item += std::string(600, 'x');

  // Status 1 marks the fatal cases, where the probe stops before printing a result. The cut at 14
  // bytes leaves two whole items of 5 bytes, a length of 9 and just 2 of those 9 bytes, which is
  // an error. A lone byte where a length should start counts as the end of the file instead, so
  // the user is simply not found.
  struct Case {
    std::string name, bytes, err;
    int status;
  } cases[] = {
      {"version 3.0", Item("3.0") + adm, "Illegal keyfile version:  3.0\n", 0},
      {"version 1.00", Item("1.00") + adm, "Illegal keyfile version:  1.00\n", 0},
      {"empty file", "", "Illegal keyfile version:  \n", 0},
      {"unknown record", Item("2.0") + Item("XYZ") + adm, "Illegal keyfile record:  XYZ\n", 0},
      {"five candidates", five_keys + adm, "Illegal keyfile record:  KEY\n", 0},
      {"bad kek length", bad_kek, "Illegal key encryption key length: 20\n", 0},
      {"bad algorithm",
       Item("2.0") + Item("KEY") + Item("A") + Item("2") + Item("d") + Item("") +
           Item(std::string(40, 'w')) + adm,
       "Illegal database encryption algorithm: 2", 0},
      {"empty key id",
       Item("2.0") + Item("KEY") + Item("") + Item("1") + Item("d") + Item("") +
           Item(std::string(40, 'w')) + adm,
       "Illegal database encryption key ID length: 0\n", 0},
      {"v1 empty key id", Item("1.0") + Item("") + Item("1"),
       "Illegal database encryption key ID length: 0\n", 0},
      {"item too long", long_item, "Illegal keyfile item length: 600\n", 1},
      {"key id too long", Item("1.0") + Item(std::string(64, 'i')),
       "Illegal keyfile item length: 64\n", 1},
      {"wrapped key too long",
       Item("2.0") + Item("KEY") + Item("A") + Item("1") + Item("d") + Item("") +
           Item(std::string(48, 'w')),
       "Illegal keyfile item length: 48\n", 1},
      {"truncated item", (Item("2.0") + Item("KEY") + Item("A-long-id")).substr(0, 14),
       "Error reading keyfile item:  unexpected end of file\n", 1},
      {"truncated length", Item("2.0") + std::string(1, '\x03'),
       "Key material for \"alice\" not found in keyfile.\n", 0},
      {"wrapped key of 12 bytes",
       Item("2.0") + Item("KEY") + Item("A") + Item("1") + Item("d") + Item("") +
           Item(std::string(12, 'w')) + adm,
       "Key decrypt failure.  Possible incorrect password.\n", 0},
  };
  for (const auto& c : cases) {
    std::string kf = Write("bad", c.bytes);
    Outcome r = Options(0, "A", kf, "alice", "wonderland");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, c.status ? "" : "result=0\ntermios=same\n") << c.name;
  }
}

TEST_F(Keyfile, FilesUpToTheSizeBoundAndOfUnknownSizeAreRead) {
  // Nothing after the user's ADM record is read as an item, so padding
  // there changes only the file's size.
  const std::string kf =
      Item("2.0") + KeyRecord("B", kDbKeyB, kMaster) + AdmRecord(kAlice, kMaster);
  // Pads the file to exactly 1 << 20 = 1048576 bytes, the largest size accepted; the next run adds
  // a single byte and is refused as fatal.
  const std::string at_bound = kf + std::string((1 << 20) - kf.size(), 'p');
  Outcome r = Options(0, "B", Write("at-bound", at_bound), "alice", "wonderland");
  EXPECT_EQ(r.out, Success("B", kDbKeyB, true));
  r = Options(0, "B", Write("over-bound", at_bound + "p"), "alice", "wonderland");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error reading keyfile item:  File too large\n");

  // A pipe tells no size: the bytes arrive in pieces and the buffer grows.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread
  // or the test would hang before starting the probe. The join comes after the run, once the probe
  // has read the data.
  std::thread writer([&] { zan_test::WriteFile(fifo, kf + std::string(100000, 'p')); });
  r = Options(0, "B", fifo, "alice", "wonderland");
  writer.join();
  EXPECT_EQ(r.out, Success("B", kDbKeyB, true));
  EXPECT_EQ(r.err, "");
}

TEST_F(Keyfile, UnusualSaltAndKeyLengths) {
  // An empty salt and one of the full 512 bytes are used as they are.
  for (const std::string& salt : {std::string(), std::string(512, 's')}) {
    // A changed copy, since the record must be built with the same salt that it stores.
    Admin a = kAlice;
    a.salt = salt;
    std::string kf =
        Write("salt", Item("2.0") + KeyRecord("A", kDbKeyA, kMaster) + AdmRecord(a, kMaster));
    EXPECT_EQ(Options(0, "A", kf, "alice", "wonderland").out, Success("A", kDbKeyA, true))
        << salt.size();
  }
  // A database key of 8 bytes unwraps but cannot make a schedule.
  const Bytes master16 = MakeKey(16, 0x70);
  // The record is spelled out item by item so that it can carry the hand-wrapped key: 16 bytes for
  // a key of 8.
  std::string kf = Write("short", Item("2.0") + Item("KEY") + Item("A") + Item("1") + Item("d") +
                                      Item("") + Item(Str(WrapOneBlock(master16, MakeKey(8, 1)))) +
                                      AdmRecord(kAlice, master16));
  Outcome r = Options(0, "A", kf, "alice", "wonderland");
  // The message is about the schedule and not the password, which shows that the unwrap itself
  // succeeded and the key's length was what stopped it.
  EXPECT_EQ(r.err, "Error initializing decryption key schedules.\n");
  // The ID "-" reaches the probe unchanged and means no file key ID, so record A is a candidate
  // for output.
  r = Options(1, "-", kf, "alice", "wonderland");
  EXPECT_EQ(r.err, "Error initializing encryption key schedule.\n");
}

}  // namespace
