// No copy of the database key or of the password stays in blockseal's
// memory when it ends, whether the password came on the command line or
// was typed: a test build of the program scans its own writable memory
// just before exit (see secret_scan.h).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "db_builder.h"
#include "keys_fixture.h"
#include "secret_scan.h"

namespace blockseal_test {
namespace {

RunResult Scanned(const std::vector<std::string>& secrets, const std::vector<std::string>& args,
                  const std::string& input = "") {
  const std::string value = secret_scan_value(secrets.data(), secrets.size());
  setenv("ZAN_SECRET_SCAN", value.c_str(), 1);
  setenv("GLIBC_TUNABLES", kSecretScanTunables, 1);
  RunResult r = RunBlockseal(args, input, BLOCKSEAL_SCAN_BINARY);
  unsetenv("ZAN_SECRET_SCAN");
  unsetenv("GLIBC_TUNABLES");
  return r;
}

TEST(Secrets, NeitherKeyNorPasswordAtExit) {
  TempDir dir;
  const std::string key = WriteKeyfileV1(dir, "k", KeyA());
  const std::string db = dir / "db.dat";
  // Several runs of blocks, so that more than one thread converts them and
  // the stacks of finished threads are scanned too.
  DbLayout layout;
  layout.blocks = 300;
  WriteFile(db, MakeDatabase(layout));
  const auto key_a = KeyA();  // one object: begin and end must be of the same key
  const std::vector<std::string> secrets = {std::string(key_a.key.begin(), key_a.key.end()),
                                            kPassword};

  // Encrypted with the password given as an option.
  RunResult r = Scanned(secrets, Args({{"-dbfile", db}, OutKey(key)}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;

  // Decrypted interactively, the password typed.
  r = Scanned(secrets, {db}, "1\n" + key + "\n" + kAdmin + "\n" + std::string(kPassword) + "\ny\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Decrypting."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;

  // The scan does find what is there: the database's name on the command
  // line.
  r = Scanned({db}, {db}, "3\n");
  EXPECT_EQ(r.status, 99);
  EXPECT_NE(r.err.find("secret 0 found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace blockseal_test
