// Known-answer vectors of the published standards, run on every AES
// implementation this processor offers.
#include <gtest/gtest.h>

#include <cstring>

#include "aes.h"
#include "aeskeywrap.h"
#include "pbkdf2.h"
#include "sha1.h"
#include "vector_file.h"

namespace {

// Checks the AES, key wrap, PBKDF2 and SHA-1 routines against expected values read from text
// files. Each AES test runs once per implementation: SetUp forces the one given by the parameter
// or skips the test, and TearDown returns to the automatic choice so that the forced one does not
// reach later tests. A record's fields are looked up by name and are mostly hex text; its "@where"
// entry labels failures. The PBKDF2 and SHA-1 tests stand outside the fixture and select nothing.
class AesImpl : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (aes_set_impl(GetParam()) != 0) GTEST_SKIP() << "AES-NI not available";
  }
  void TearDown() override { aes_set_impl(AES_IMPL_AUTO); }
};

TEST_P(AesImpl, Fips197SingleBlocks) {
  for (const auto& r : ReadVectors("aes_fips197.txt", 3)) {
    SCOPED_TRACE(r.at("@where"));
    Bytes key = Hex(r.at("key")), pt = Hex(r.at("plaintext")), ct = Hex(r.at("ciphertext"));
    aes_enc_schedule e;
    aes_dec_schedule d;
    ASSERT_EQ(aes_encrypt_key(key.data(), (int)key.size(), &e), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), (int)key.size(), &d), 0);
    // The schedule stores its round count times 16: a 16-byte key gives 16 * (16 / 4 + 6) = 160, a
    // 24-byte key 192 and a 32-byte key 224.
    EXPECT_EQ(e.inf.b[0], 16 * (key.size() / 4 + 6));
    unsigned char out[16];
    ASSERT_EQ(aes_encrypt(pt.data(), out, &e), 0);
    EXPECT_EQ(ToHex(out, 16), r.at("ciphertext"));
    ASSERT_EQ(aes_decrypt(ct.data(), out, &d), 0);
    EXPECT_EQ(ToHex(out, 16), r.at("plaintext"));
  }
}

TEST_P(AesImpl, Sp80038aCbc) {
  for (const auto& r : ReadVectors("aes_cbc_sp800_38a.txt", 3)) {
    SCOPED_TRACE(r.at("@where"));
    Bytes key = Hex(r.at("key")), iv = Hex(r.at("iv"));
    Bytes pt = Hex(r.at("plaintext")), ct = Hex(r.at("ciphertext"));
    aes_enc_schedule e;
    aes_dec_schedule d;
    aes_encrypt_key(key.data(), (int)key.size(), &e);
    aes_decrypt_key(key.data(), (int)key.size(), &d);
    // The call works in place and overwrites its IV, so copies are passed and iv keeps the
    // starting value for the decryption below.
    Bytes buf = pt, v = iv;
    ASSERT_EQ(aes_cbc_encrypt(buf.data(), buf.data(), (int)buf.size(), v.data(), &e), 0);
    EXPECT_EQ(ToHex(buf), r.at("ciphertext"));
    EXPECT_EQ(ToHex(v), ToHex(ct.data() + ct.size() - 16, 16)) << "IV ends as the last block";
    v = iv;
    ASSERT_EQ(aes_cbc_decrypt(buf.data(), buf.data(), (int)buf.size(), v.data(), &d), 0);
    EXPECT_EQ(ToHex(buf), r.at("plaintext"));
    // The buffer holds plaintext by now, so the last ciphertext block can be compared only with
    // the copy from the file.
    EXPECT_EQ(ToHex(v), ToHex(ct.data() + ct.size() - 16, 16));
  }
}

TEST_P(AesImpl, Rfc3394WrapAndUnwrap) {
  for (const auto& r : ReadVectors("keywrap_rfc3394.txt", 6)) {
    SCOPED_TRACE(r.at("@where"));
    Bytes kek = Hex(r.at("kek")), data = Hex(r.at("keydata")), wrapped = Hex(r.at("wrapped"));
    unsigned char out[48];
    int outlen = 0;
    // Key wrap and PBKDF2 report success as 1, unlike the AES and SHA-1 calls, which return 0.
    ASSERT_EQ(
        AES_key_wrap(data.data(), (int)data.size(), kek.data(), (int)kek.size(), out, &outlen), 1);
    EXPECT_EQ(ToHex(out, (size_t)outlen), r.at("wrapped"));
    ASSERT_EQ(AES_key_unwrap(wrapped.data(), (int)wrapped.size(), kek.data(), (int)kek.size(), out,
                             &outlen),
              1);
    EXPECT_EQ(ToHex(out, (size_t)outlen), r.at("keydata"));
  }
}

INSTANTIATE_TEST_SUITE_P(Both, AesImpl, ::testing::Values(AES_IMPL_TABLE, AES_IMPL_AESNI),
                         [](const auto& info) {
                           return std::string(info.param == AES_IMPL_TABLE ? "Table" : "AesNi");
                         });

TEST(Pbkdf2, Rfc6070) {
  for (const auto& r : ReadVectors("pbkdf2_rfc6070.txt", 6)) {
    SCOPED_TRACE(r.at("@where"));
    Bytes pass = Hex(r.at("password")), salt = Hex(r.at("salt")), dk = Hex(r.at("dk"));
#ifdef ZAN_SANITIZED
    // 16.7 million iterations take minutes without optimisation; the same
    // loop runs for the smaller counts and in the plain build.
    if (r.count("slow")) continue;
#endif
    // The length of the expected key decides how many bytes are derived.
    Bytes out(dk.size());
    ASSERT_EQ(pbkdf2i(pass.data(), (int)pass.size(), std::stoi(r.at("iterations")), salt.data(),
                      (int)salt.size(), out.data(), (int)out.size()),
              1);
    EXPECT_EQ(ToHex(out), r.at("dk")) << "iterations " << r.at("iterations");
  }
}

TEST(Sha1, Fips180Examples) {
  for (const auto& r : ReadVectors("sha1_fips180.txt", 3)) {
    SCOPED_TRACE(r.at("@where"));
    const std::string& m = r.at("message");
    SHA1Context c;
    ASSERT_EQ(SHA1Reset(&c), 0);
    const int repeat = std::stoi(r.at("repeat"));
    // The message is plain text, not hex, and goes in through one call per repetition, so a long
    // input needs just a short record.
    for (int i = 0; i < repeat; ++i)
      ASSERT_EQ(SHA1Input(&c, reinterpret_cast<const uint8_t*>(m.data()), (unsigned)m.size()), 0);
    uint8_t digest[SHA1HashSize];
    ASSERT_EQ(SHA1Result(&c, digest), 0);
    EXPECT_EQ(ToHex(digest, sizeof digest), r.at("digest"));
  }
}

}  // namespace
