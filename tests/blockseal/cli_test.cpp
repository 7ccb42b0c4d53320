// The command line of blockseal: usage, option validation and their exact
// texts and statuses, before any file or keyfile is touched.
#include <gtest/gtest.h>

#include "blockseal_env.h"

namespace blockseal_test {
namespace {

// Compared for equality with everything after the banner, so a change to the program's help, even
// in spacing, has to be repeated here. The same text is expected with status 0 when help is asked
// for and with status 1 when an option lacks its value.
const char kUsage[] =
    "Interactive usage:  blockseal <filename>\n"
    "\n"
    "Command-line argument usage:  blockseal <args>\n"
    " -inkeyfile <arg>  - key file containing database key for decryption of input\n"
    " -inuser <arg>     - administrator name to use for input key recovery\n"
    " -inpass <arg>     - password to use for input key recovery\n"
    " -outkeyfile <arg> - key file containing database key for encryption of output\n"
    " -outuser <arg>    - administrator name to use for output key recovery\n"
    " -outpass <arg>    - password to use for output key recovery\n"
    " -jrnfile <arg>     - journal file to process\n"
    " -jrnfilelist <arg> - file containing list of journal files to process\n"
    " -dbfile <arg>     - database file to process\n"
    " -dbfilelist <arg> - file containing list of database files to process\n"
    " -check <arg>      - database or journal file to check, read-only: whether it is\n"
    "                     encrypted, not encrypted or mixed (exit status 0 when whole)\n"
    " -resume           - complete the run that was interrupted on each file named, from\n"
    "                     its progress record (FILE.progress), with the same keys\n"
    " -rollback         - undo the run that was interrupted on each file named: the file\n"
    "                     is restored to its state before that run\n";

// One command line and its expected outcome. Standard error has no field because it must be empty
// in every case.
struct Case {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string out;  // after the banner
};

// Runs each command line as its own process against the same two files, then checks the text, the
// status and that the database file kept its bytes.
TEST(BlocksealCommandLine, UsageAndRefusals) {
  TempDir dir;
  // The named files exist, so a refusal shows it never got as far as them.
  std::string db = (dir / "QUARN.DAT"), key = (dir / "key");
  WriteFile(db, std::string(8192, 'D'));
  WriteFile(key, "garbage");
  // Longer than the 511 characters that the expected message allows.
  const std::string long_pass(600, 'p');
  // Several rows break more than one rule, or come close to it, and so pin which message wins.
  // "-check db -rollback" names no keyfile either, yet the complaint is about the combination. In
  // "-resume -dbfile" the flag must not swallow -dbfile as its value: the two would then form a
  // complete pair, instead of leaving -dbfile without a value and printing the usage.
  const Case cases[] = {
      {"no argument", {}, 0, kUsage},
      {"question mark", {"?"}, 0, kUsage},
      {"last option without value", {"-dbfile", db, "-outkeyfile", key, "-outpass"}, 1, kUsage},
      {"wrong case", {"-dbFile", db}, 1, "Invalid option: -dbFile\n"},
      {"unknown after valid", {"-outkeyfile", key, "-x", "y"}, 1, "Invalid option: -x\n"},
      {"no file option",
       {"-outkeyfile", key, "-outuser", "admin"},
       1,
       "-dbfile, -dbfilelist, -jrnfile or -jrnfilelist must be specified.\n"},
      {"two file options",
       {"-dbfile", db, "-jrnfile", db, "-outkeyfile", key},
       1,
       "only one of -dbfile, -dbfilelist, -jrnfile and -jrnfilelist can be specified.\n"},
      {"list and file",
       {"-dbfilelist", db, "-dbfile", db},
       1,
       "only one of -dbfile, -dbfilelist, -jrnfile and -jrnfilelist can be specified.\n"},
      {"no keyfile option",
       {"-dbfile", db, "-inuser", "admin"},
       1,
       "-inkeyfile and/or -outkeyfile must be specified.\n"},
      {"password too long",
       {"-dbfile", db, "-outkeyfile", key, "-outpass", long_pass},
       1,
       "The value of -outpass is too long (at most 511 characters).\n"},
      {"check with a file option",
       {"-check", db, "-dbfile", db, "-inkeyfile", key},
       1,
       "-check cannot be combined with -dbfile, -dbfilelist, -jrnfile or -jrnfilelist.\n"},
      {"check with an output key",
       {"-check", db, "-outkeyfile", key},
       1,
       "-check takes only -inkeyfile, -inuser and -inpass.\n"},
      // The recovery flags take no value, so they shift the pairs after them.
      {"flag then an option without value", {"-resume", "-dbfile"}, 1, kUsage},
      {"both recovery flags",
       {"-resume", "-dbfile", db, "-rollback", "-outkeyfile", key},
       1,
       "only one of -resume and -rollback can be specified.\n"},
      {"recovery flag with check",
       {"-check", db, "-rollback"},
       1,
       "-check cannot be combined with -resume or -rollback.\n"},
      {"recovery flag without keyfile",
       {"-dbfile", db, "-rollback"},
       1,
       "-inkeyfile and/or -outkeyfile must be specified.\n"},
  };
  // Read once, before the first case, so a change made by any case is caught by the comparison at
  // the end of that case.
  const std::string before = ReadFile(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunBlockseal(c.args);
    std::string rest;
    // Without the banner, rest stays empty and the comparison below would mean nothing, so a
    // failure here ends the whole test, later cases included.
    ASSERT_TRUE(SplitBanner(r.out, &rest)) << r.out;
    EXPECT_EQ(rest, c.out);
    EXPECT_EQ(r.status, c.status);
    // Refusals of the command line are printed on standard output, after the banner. Failures to
    // open a file, checked in the next test, go to standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(db), before);
  }
}

// These command lines pass option validation and fail at the first file to be opened. The test
// creates no keyfile "k", and the exact match on standard error shows that the missing list or
// database is reported alone, with no complaint about the keyfile.
TEST(BlocksealCommandLine, LastOptionWinsAndUnreadableListsFail) {
  TempDir dir;
  std::string missing = (dir / "no-such-list");
  RunResult r = RunBlockseal({"-dbfilelist", missing, "-outkeyfile", "k"});
  EXPECT_EQ(r.status, 1);
  // The ending is the system's text for ENOENT, so the reason for the failure is checked as well
  // as the path.
  EXPECT_EQ(r.err, "Error opening database file list " + missing + ": No such file or directory\n");

  // The journal list takes the same course but has its own wording, "journal file list".
  r = RunBlockseal({"-jrnfilelist", missing, "-outkeyfile", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error opening journal file list " + missing + ": No such file or directory\n");

  // -dbfile given twice: the second value is the one opened.
  r = RunBlockseal({"-dbfile", (dir / "first"), "-dbfile", (dir / "second"), "-outkeyfile", "k"});
  EXPECT_EQ(r.status, 1);
  // Neither file exists, so the path in the message tells which value was used. Had the first one
  // been tried as well, its own error would break the equality.
  EXPECT_EQ(r.err, "Error opening " + (dir / "second") + ": No such file or directory\n");
}

}  // namespace
}  // namespace blockseal_test
