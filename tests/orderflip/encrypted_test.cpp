// Encrypted databases: the key is recovered from a keyfile whose name, user
// name and password are typed at a real pseudo-terminal; every converted
// block must decrypt with the same key and its own IV.
#include "dbgen.h"
#include "keyfile_builder.h"
#include "orderflip_run.h"
#include "pty_session.h"

namespace orderflip_test {
namespace {

using dbgen::ByteOrder;

class Encrypted : public ScratchDir {
 protected:
  // Runs orderflip with `args`, answering the three prompts; returns the
  // exit status. Standard output is captured apart from the terminal.
  int RunWithPrompts(const std::vector<std::string>& args, const std::string& keyfile,
                     const std::string& user, const std::string& password,
                     const char* program = ORDERFLIP_BINARY) {
    PtySession s;
    PtySession::Options po;
    po.argv = {program};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.capture_stdout = true;
    std::string error;
    EXPECT_TRUE(s.Start(po, &error)) << error;
    EXPECT_TRUE(s.ReadUntil("Keyfile: ")) << s.Output();
    s.Write(keyfile + "\n");
    EXPECT_TRUE(s.ReadUntil("Username: ")) << s.Output();
    s.Write(user + "\n");
    EXPECT_TRUE(s.ReadUntil("Password: ")) << s.Output();
    EXPECT_TRUE(s.WaitForEcho(false));
    s.Write(password + "\n");
    const int status = s.Wait(60000);
    terminal_ = s.Output();
    out_ = s.Stdout();
    return status;
  }
  std::string terminal_;
  std::string out_;
};

TEST_F(Encrypted, ConvertedBlocksDecryptWithTheSameKey) {
  struct Case {
    uint32_t index;
    size_t key_len;
    int keyfile_version;
    uint32_t blocks;
    uint32_t dense;  // non-zero: several map ranges, mostly holes
    const char* program;
  };
  // The third case spans three map ranges, so maps are also read ahead and
  // decrypted outside the block loop. The build with a window of a few
  // blocks and three threads meets big string blocks outside the window
  // and batches of every size; the last runs it on one thread.
  const Case cases[] = {
      {1, 16, 1, 120, 0, ORDERFLIP_BINARY},        {3, 32, 2, 120, 0, ORDERFLIP_BINARY},
      {1, 24, 2, 62000, 120, ORDERFLIP_BINARY},    {1, 32, 2, 300, 0, ORDERFLIP_NARROW_BINARY},
      {2, 16, 1, 150, 0, ORDERFLIP_NARROW_BINARY}, {1, 24, 1, 200, 0, ORDERFLIP_SERIAL_BINARY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.program << " index " << c.index << " keyfile "
                                    << c.keyfile_version << " blocks " << c.blocks);
    dbgen::Options o;
    o.size_index = c.index;
    o.blocks = c.blocks;
    o.dense_per_range = c.dense;
    o.seed = 50 + c.index + c.dense;
    o.key = Key(c.key_len, static_cast<uint8_t>(c.index));
    o.key_id = "DBKEY-" + std::to_string(c.index);
    dbgen::Database db(o);
    const std::string file = Path("enc" + std::to_string(c.blocks));
    const std::string keyfile = Path("keys" + std::to_string(c.blocks));
    std::string error;
    ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
    const zan_test::KeyfileKey key{o.key_id, o.key, "database key for tests"};
    const std::vector<zan_test::KeyfileAdmin> admins{{"Admin", "s3cret pass", 40, 32}};
    ASSERT_TRUE(zan_test::WriteKeyfile(keyfile, c.keyfile_version == 1
                                                    ? zan_test::KeyfileV1(key, admins)
                                                    : zan_test::KeyfileV2({key}, admins)));

    ASSERT_EQ(RunWithPrompts({"-b", file}, keyfile, "admin", "s3cret pass", c.program), 0)
        << terminal_ << out_;
    EXPECT_NE(out_.find("Database is marked as encrypted."), std::string::npos);
    EXPECT_NE(out_.find("Done converting " + file + " to big-endian\r\n"), std::string::npos);
    // The password never reaches the terminal.
    EXPECT_EQ(terminal_.find("s3cret"), std::string::npos);

    const dbgen::RenderOptions be = Converted(ByteOrder::kBig);
    int checked = 0;
    for (uint32_t b = 2; b <= db.last_block(); ++b) {
      if (!db.Converted(b)) continue;
      auto stored = ReadBlock(file, b, db.block_size());
      ASSERT_EQ(zan_test::DecryptUnit(o.key, b, stored.data(), stored.size()), db.PlainBlock(b, be))
          << "block " << b << " (" << dbgen::BlockKindName(db.Kind(b)) << ")";
      ++checked;
    }
    EXPECT_GT(checked, 50);
    EXPECT_TRUE(MatchesRendering(file, db, be));  // free blocks untouched, label in clear

    // And back, in the toggle form.
    ASSERT_EQ(RunWithPrompts({file}, keyfile, "ADMIN", "s3cret pass", c.program), 0)
        << terminal_ << out_;
    EXPECT_TRUE(MatchesRendering(file, db, Converted(ByteOrder::kLittle)));
  }
}

TEST_F(Encrypted, KeyfileFailureEndsBeforeAnyBlockIsTouched) {
  dbgen::Options o;
  o.blocks = 60;
  o.key = Key(24, 9);
  o.key_id = "K24";
  dbgen::Database db(o);
  const std::string file = Path("enc");
  const std::string keyfile = Path("keys");
  std::string error;
  ASSERT_TRUE(db.WriteFile(file, Source(ByteOrder::kLittle), &error)) << error;
  ASSERT_TRUE(zan_test::WriteKeyfile(keyfile,
                                     zan_test::KeyfileV2({{"K24", o.key, "database key for tests"}},
                                                         {{"admin", "right", 40, 16}})));
  const auto before = ReadFile(file);
  EXPECT_EQ(RunWithPrompts({"-b", file}, keyfile, "admin", "wrong"), 1);
  EXPECT_NE(terminal_.find("Key decrypt failure.  Possible incorrect password.\r\n"
                           "Error processing keyfile.\r\n"),
            std::string::npos)
      << terminal_;
  EXPECT_EQ(ReadFile(file), before);
}

}  // namespace
}  // namespace orderflip_test
