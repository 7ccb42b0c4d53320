// No copy of the database key or of the password stays in orderflip's
// memory when it ends: a test build of the program scans its own writable
// memory just before exit (see secret_scan.h).
#include <stdlib.h>

#include "dbgen.h"
#include "keyfile_builder.h"
#include "orderflip_run.h"
#include "secret_scan.h"

namespace orderflip_test {
namespace {

using dbgen::ByteOrder;

class Secrets : public ScratchDir {
 protected:
  // Runs the scanning build over an encrypted database with the prompts
  // answered on standard input, looking for `secrets`.
  Result Convert(const std::vector<std::string>& secrets) {
    const std::string value = secret_scan_value(secrets.data(), secrets.size());
    setenv("ZAN_SECRET_SCAN", value.c_str(), 1);
    setenv("GLIBC_TUNABLES", kSecretScanTunables, 1);
    Result r = RunOrderflip({"-b", file_}, keyfile_ + "\nadmin\n" + kPassword + "\n", 0,
                            ORDERFLIP_SCAN_BINARY);
    unsetenv("ZAN_SECRET_SCAN");
    unsetenv("GLIBC_TUNABLES");
    return r;
  }
  void SetUp() override {
    dbgen::Options o;
    o.blocks = 200;
    o.seed = 9;
    for (int i = 0; i < 32; ++i) o.key.push_back(static_cast<uint8_t>(0x3C + 7 * i));
    o.key_id = "SCAN-KEY";
    key_ = std::string(o.key.begin(), o.key.end());
    dbgen::Database db(o);
    file_ = Path("db");
    keyfile_ = Path("keys");
    std::string error;
    ASSERT_TRUE(db.WriteFile(file_, Source(ByteOrder::kLittle), &error)) << error;
    const zan_test::KeyfileKey key{o.key_id, o.key, "scanned key"};
    ASSERT_TRUE(zan_test::WriteKeyfile(keyfile_,
                                       zan_test::KeyfileV2({key}, {{"Admin", kPassword, 40, 32}})));
  }
  static constexpr const char* kPassword = "a password to find";
  std::string file_, keyfile_, key_;
};

TEST_F(Secrets, NeitherKeyNorPasswordAtExit) {
  Result r = Convert({key_, kPassword});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Done converting"), std::string::npos);
}

// The scan does find what is there: the database's name stays on the
// command line.
TEST_F(Secrets, ScanFindsWhatIsThere) {
  Result r = Convert({file_});
  EXPECT_EQ(r.status, 99) << r.err;
  EXPECT_NE(r.err.find("secret 0 found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orderflip_test
