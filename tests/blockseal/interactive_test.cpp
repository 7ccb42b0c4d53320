// blockseal at a terminal: the menus, the keyfile dialogue with the password
// unechoed, Quit, a declined confirmation, end of input, a full encryption of
// a database and of a journal, and the choice among several output keys.
#include <gtest/gtest.h>

#include "db_builder.h"
#include "dbgen.h"
#include "journal_builder.h"
#include "keys_fixture.h"
#include "pty_session.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

// argv[0] is the program itself, so callers pass just what follows it. A lone file name leads to
// the menus; a full set of command-line options can still lead to a question, as the test of
// several output keys shows.
PtySession::Options Interactive(const std::vector<std::string>& args) {
  PtySession::Options o;
  o.argv = {BlocksealPath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

// Answers the keyfile dialogue, checking that the password is not echoed.
void AnswerKeyfile(PtySession* s, const std::string& keyfile) {
  // A failed ASSERT returns from this helper alone, so the calling test still carries on with its
  // next step.
  ASSERT_TRUE(s->ReadUntil("Keyfile: ")) << s->Output();
  ASSERT_TRUE(s->Write(keyfile + "\n"));
  ASSERT_TRUE(s->ReadUntil("Username: ")) << s->Output();
  ASSERT_TRUE(s->Write(std::string(kAdmin) + "\n"));
  ASSERT_TRUE(s->ReadUntil("Password: ")) << s->Output();
  // The prompt may appear before echo is switched off, and the terminal echoes input as it
  // arrives. Writing the password at once could therefore put it into the output and fail the echo
  // check by chance.
  ASSERT_TRUE(s->WaitForEcho(false));
  ASSERT_TRUE(s->Write(std::string(kPassword) + "\n"));
}

// Walks the whole menu path: Encrypt, the keyfile dialogue, the confirmation and the conversion.
// The plain bytes are read before the run, because the database is converted in place and they are
// needed to work out the expected blocks.
TEST(Interactive, EncryptsDatabase) {
  TempDir dir;
  dbgen::Options o;
  o.size_index = 1;
  o.blocks = 40;  // larger than a journal header, so it is first read as one
  dbgen::Database gen(o);
  const std::string db = (dir / "QUARN.DAT");
  std::string error;
  ASSERT_TRUE(gen.WriteFile(db, {}, &error)) << error;
  const std::string plain = ReadFile(db);
  const std::string key = WriteKeyfileV1(dir, "a.key", KeyA());

  PtySession s;
  ASSERT_TRUE(s.Start(Interactive({db})));
  ASSERT_TRUE(s.ReadUntil("Select: ")) << s.Output();
  ASSERT_TRUE(s.Write("1\n"));
  // ReadUntil matches the raw terminal output, where a line ends in \r\n. The longer texts below
  // use plain \n because they are compared after Lf.
  ASSERT_TRUE(s.ReadUntil("Access database encryption key.\r\n"));
  AnswerKeyfile(&s, key);
  ASSERT_TRUE(s.ReadUntil("Continue? [Y/N]: ")) << s.Output();
  ASSERT_TRUE(s.Write("y\n"));
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  const std::string n = std::to_string(gen.last_block());
  const std::string out = PtySession::Lf(s.Output());
  // The 1 after "Select: " is the terminal's echo of the answer written above, as is the y after
  // the confirmation prompt further down.
  EXPECT_NE(out.find("Database has " + n +
                     " blocks.\nDatabase is not encrypted.\n\n1) Encrypt\n2) Quit\n\nSelect: 1\n"
                     "Access database encryption key.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Prepared to encrypt database\n(key ID = " + KeyA().id +
                     ").\n\nThis utility will modify your database in place.\nBe sure that your "
                     "data is adequately backed up before proceeding.\nContinue? [Y/N]: y\n"
                     "Encrypting.\n\nDo not interrupt this process!\nProcessed:\n\r" +
                     n + " blocks (done!)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << "password echoed";

  const std::string now = ReadFile(db);
  EXPECT_EQ(LabelU16(now, kKeyIdHeaderOffset), KeyA().id.size());
  // Block 1 is the label, so the comparison starts at block 2. Block b lies at (b - 1) * 4096, for
  // example block 4 at 12288. Its number also goes into EncryptUnit, so the right data under the
  // wrong number fails too.
  for (uint32_t b = 2; b <= gen.last_block(); ++b) {
    const std::string p = plain.substr((b - 1) * 4096, 4096);
    // All-zero blocks are passed over without a check, except block 4, which must be encrypted
    // even when it is all zeros.
    if (b != 4 && p == std::string(4096, '\0')) continue;
    Bytes want = EncryptUnit(KeyA().key, b, reinterpret_cast<const uint8_t*>(p.data()), 4096);
    ASSERT_EQ(now.substr((b - 1) * 4096, 4096), std::string(want.begin(), want.end()))
        << "block " << b;
  }
}

// Every way of not going ahead ends with status 0 and changes nothing. The
// databases are smaller than a journal header: they still reach the
// database menus.
TEST(Interactive, QuitDeclineAndEndOfInput) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "a.key", KeyA());
  // Only the label says that this database is encrypted; its blocks hold the builder's usual
  // pattern, not real ciphertext. That is enough here because no case gets as far as converting a
  // block. The flag, the ID and its length must agree, as the menu prints the ID.
  DbLayout encrypted_layout;
  encrypted_layout.flags |= kEncryptedFlag;
  encrypted_layout.key_id = KeyA().id;
  encrypted_layout.key_id_header = static_cast<uint16_t>(KeyA().id.size());
  // With the default layout each file is 12 * 4096 = 49152 bytes, less than the 65536 of a journal
  // header.
  const std::string plain = MakeDatabase({}), encrypted = MakeDatabase(encrypted_layout);
  struct Case {
    const char* what;
    const std::string* content;
    std::vector<std::string> steps;  // alternately: text to wait for, answer ("" = end of input)
    std::string then;                // text that must follow
  };
  // An unknown choice counts as Quit, so it needs no second answer. The declined confirmation uses
  // the real key ID and a matching keyfile, since the dialogue has to succeed before the question
  // is asked.
  const Case cases[] = {
      {"quit, not encrypted", &plain, {"2) Quit\r\n\r\nSelect: ", "2\n"}, ""},
      {"quit, encrypted",
       &encrypted,
       {"Database is encrypted\r\n(key ID = " + KeyA().id +
            ").\r\n\r\n1) Decrypt\r\n2) Re-encrypt with a different key\r\n3) Quit\r\n\r\nSelect: ",
        "3\n"},
       ""},
      {"unknown choice", &encrypted, {"Select: ", "x and more\n"}, ""},
      {"end of input at the menu", &plain, {"Select: ", ""}, ""},
      {"confirmation answered n",
       &encrypted,
       {"Select: ", "1\n", "Keyfile: ", key + "\n", "Username: ", std::string(kAdmin) + "\n",
        "Password: ", std::string(kPassword) + "\n", "Continue? [Y/N]: ", "n\n"},
       ""},
      {"end of input at the keyfile prompt",
       &plain,
       {"Select: ", "1\n", "Keyfile: ", ""},
       "Error processing keyfile."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = (dir / "QUARN.DAT");
    WriteFile(db, *c.content);
    PtySession s;
    ASSERT_TRUE(s.Start(Interactive({db})));
    // Steps are taken in pairs, the text at i and its answer at i + 1. Waiting for the prompt
    // first ties each answer to the question it is meant for.
    for (size_t i = 0; i + 1 < c.steps.size(); i += 2) {
      ASSERT_TRUE(s.ReadUntil(c.steps[i])) << s.Output();
      if (c.steps[i + 1].empty()) {
        ASSERT_TRUE(s.SendEof());
      } else {
        ASSERT_TRUE(s.Write(c.steps[i + 1]));
      }
    }
    int status = s.Wait();
    // An empty `then` stands for a quiet end with status 0. End of input at the keyfile prompt is
    // the one case that sets it: there the keyfile dialogue fails, so status 1 and its message are
    // expected.
    if (c.then.empty()) {
      EXPECT_EQ(status, 0) << s.Output();
    } else {
      EXPECT_EQ(status, 1) << s.Output();
      EXPECT_NE(s.Output().find(c.then), std::string::npos) << s.Output();
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
    EXPECT_TRUE(ReadFile(db) == *c.content);
    EXPECT_FALSE(FileExists((dir / "quarn.lck")));
  }
}

// The server may lock the database while the user reads the warning: the
// lock is taken exclusively, so its lock file is respected, not replaced.
TEST(Interactive, LockTakenMeanwhileIsRespected) {
  TempDir dir;
  const std::string plain = MakeDatabase({});
  const std::string db = (dir / "QUARN.DAT"), lock = (dir / "quarn.lck");
  WriteFile(db, plain);
  PtySession s;
  ASSERT_TRUE(s.Start(Interactive({db})));
  ASSERT_TRUE(s.ReadUntil("Select: ")) << s.Output();
  ASSERT_TRUE(s.Write("1\n"));
  AnswerKeyfile(&s, WriteKeyfileV1(dir, "a.key", KeyA()));
  ASSERT_TRUE(s.ReadUntil("Continue? [Y/N]: ")) << s.Output();
  // The lock file has to appear between the prompt and the answer. Created before the start, it
  // would test a lock that was already there; written after the y, it would race with blockseal
  // taking its own lock.
  WriteFile(lock, "server");
  ASSERT_TRUE(s.Write("y\n"));
  EXPECT_EQ(s.Wait(), 1);
  // ends_with also proves that nothing follows the refusal, so "Encrypting." was never printed.
  EXPECT_TRUE(
      PtySession::Lf(s.Output()).ends_with("Continue? [Y/N]: y\n" + db + " is locked by Quarn.\n"))
      << s.Output();
  EXPECT_TRUE(ReadFile(db) == plain);
  // The content shows that the other side's lock file was neither rewritten nor removed on the way
  // out.
  EXPECT_EQ(ReadFile(lock), "server");
}

// Same path as for a database, but the file is recognized as a journal and the texts name it so.
// The capital Y checks that the confirmation accepts either case.
TEST(Interactive, EncryptsJournal) {
  TempDir dir;
  JournalLayout layout;
  layout.data_blocks = 2;
  const std::string plain = MakeJournal(layout);
  const std::string jrn = (dir / "j.jrn");
  WriteFile(jrn, plain);
  PtySession s;
  ASSERT_TRUE(s.Start(Interactive({jrn})));
  ASSERT_TRUE(
      s.ReadUntil("Journal file is not encrypted.\r\n\r\n1) Encrypt\r\n2) Quit\r\n\r\nSelect: "))
      << s.Output();
  ASSERT_TRUE(s.Write("1\n"));
  ASSERT_TRUE(s.ReadUntil("Access journal encryption key\r\n"));
  AnswerKeyfile(&s, WriteKeyfileV2(dir, "c.key", {KeyC()}));
  ASSERT_TRUE(s.ReadUntil("This utility will modify your journal file in place.\r\n"));
  ASSERT_TRUE(s.ReadUntil("Continue? [Y/N]: "));
  ASSERT_TRUE(s.Write("Y\n"));
  ASSERT_TRUE(s.ReadUntil("\r\nDo not interrupt this process!\r\nProcessed:\r\n"));
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  const std::string now = ReadFile(jrn);
  EXPECT_EQ(JrnU32(now, 336, true), KeyC().id.size());
  // Sub-blocks are numbered from the start of the file, header included, so the first one after
  // the header is 65536 / 2048 = 32. The all-zero sub-block at 69632, number 34, gets no
  // exception: it must be encrypted like the others.
  for (size_t off = kJrnBlock; off < now.size(); off += 2048) {
    Bytes want = EncryptUnit(KeyC().key, static_cast<uint32_t>(off / 2048),
                             reinterpret_cast<const uint8_t*>(plain.data()) + off, 2048);
    ASSERT_EQ(now.substr(off, 2048), std::string(want.begin(), want.end())) << off;
  }
}

// Re-encryption from the command line with a version 2.0 output keyfile that
// offers two keys besides the current one: the user picks at the terminal.
TEST(Interactive, ChoosesAmongSeveralOutputKeys) {
  TempDir dir;
  const std::string plain = MakeDatabase({});
  const std::string db = (dir / "QUARN.DAT");
  WriteFile(db, plain);
  const std::string key_a = WriteKeyfileV1(dir, "a.key", KeyA());
  const std::string key_abc = WriteKeyfileV2(dir, "abc.key", {KeyA(), KeyB(), KeyC()});
  // Puts the database under key A first, so that the run at the terminal is a re-encryption.
  ASSERT_EQ(RunBlockseal(Args({{"-dbfile", db}, OutKey(key_a)})).status, 0);

  PtySession s;
  ASSERT_TRUE(s.Start(Interactive(Args({{"-dbfile", db}, InKey(key_a), OutKey(key_abc)}))));
  ASSERT_TRUE(s.ReadUntil("Select key: ")) << s.Output();
  const std::string out = PtySession::Lf(s.Output());
  // Key A is in the keyfile but not in the list, because the database already uses it. B and C
  // therefore become choices 1 and 2.
  EXPECT_NE(out.find("The output keyfile contains multiple keys suitable for encrypting the "
                     "database or journal file.\n\n   Key Id                                "
                     "Description\n1) " +
                     KeyB().id + "  " + KeyB().description + "\n2) " + KeyC().id + "  " +
                     KeyC().description + "\n"),
            std::string::npos)
      << out;
  // No confirmation follows in command-line mode, so the choice is the last input.
  ASSERT_TRUE(s.Write("2\n"));
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  const std::string now = ReadFile(db);
  EXPECT_EQ(now.substr(kKeyIdOffset, KeyC().id.size()), KeyC().id);
  EXPECT_EQ(LabelU16(now, kKeyIdHeaderOffset), KeyC().id.size());
  // The expected block is made from the original plain bytes, so encrypting A's ciphertext again
  // without decrypting it first would fail. Block 2 starts at offset 4096.
  Bytes want =
      EncryptUnit(KeyC().key, 2, reinterpret_cast<const uint8_t*>(plain.data()) + 4096, 4096);
  EXPECT_EQ(now.substr(4096, 4096), std::string(want.begin(), want.end()));
}

}  // namespace
}  // namespace blockseal_test
