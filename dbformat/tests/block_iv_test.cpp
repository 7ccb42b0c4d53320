/*
 * Checks per-block IVs against OpenSSL's single-block AES, and batch conversion against one-unit
 * EncryptBlock calls whose output serves as the expected bytes. The batch tests run once for each
 * AES path: the fixture forces the path before the test and puts automatic selection back
 * afterwards, because the setting outlives the fixture. Failure cases check both the return code
 * and that no output byte changed.
 */
#include "block_iv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace dbformat {
namespace {

// Reference: one AES-ECB block computed by OpenSSL.
std::vector<uint8_t> ReferenceEcb(const std::vector<uint8_t>& key, const uint8_t in[16]) {
  // A length other than 16 or 24 falls through to AES-256, so such a key must have 32 bytes.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(32);
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  // With padding off, one full input block yields exactly one output block and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

TEST(BlockIv, IsEncryptionOfBigEndianBlockNumber) {
  for (size_t key_len : {16u, 24u, 32u}) {
    std::vector<uint8_t> key(key_len);
    for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    aes_enc_schedule ks;
    ASSERT_EQ(aes_encrypt_key(key.data(), static_cast<int>(key_len), &ks), 0);
    // 0x01020304 has four different bytes, so a swapped byte order shows: the plaintext must begin
    // 01 02 03 04, followed by twelve zeros.
    for (uint32_t block : {2u, 0x01020304u, 0xFFFFFFFEu}) {
      uint8_t plain[16] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                           static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
      uint8_t iv[kBlockIvSize];
      ASSERT_EQ(BlockIv(&ks, block, iv), 0);
      EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), ReferenceEcb(key, plain))
          << "key " << key_len << " block " << block;
    }
  }
}

TEST(BlockIv, UnusableScheduleFails) {
  // This schedule never went through aes_encrypt_key, and BlockIv has to report that instead of
  // producing an IV.
  aes_enc_schedule ks{};
  uint8_t iv[kBlockIvSize];
  EXPECT_EQ(BlockIv(&ks, 2, iv), -1);
}

// A batch gives every unit the bytes the one-unit calls give it, whatever
// the batch's size (lane groups and their remainders, more than one round
// of IVs), the units' numbers (not consecutive, up to the last 32-bit one),
// the key size and the path; in place or not.
class Batch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs and resets the path.
    if (aes_set_impl(GetParam()) != 0) GTEST_SKIP() << "AES-NI not available";
  }
  void TearDown() override { aes_set_impl(AES_IMPL_AUTO); }
};

TEST_P(Batch, EachUnitAsTheOneUnitCallsGiveIt) {
  struct Case {
    size_t count, len, key_len;
  } cases[] = {{1, 4096, 32}, {3, 2048, 16}, {8, 4096, 24}, {9, 512, 32},
               {13, 16, 16},  {64, 32, 24},  {65, 64, 32},  {130, 2048, 32},
               {0, 4096, 32}, {5, 0, 16},    {2, 65536, 32}};
  uint32_t seed = 7;
  // A fixed seed gives both AES paths the same keys and data on every run. Callers take bits 16 to
  // 23 because the low bits of such a generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " units of " << c.len << ", key " << c.key_len);
    std::vector<uint8_t> key(c.key_len);
    for (auto& k : key) k = static_cast<uint8_t>(next() >> 16);
    aes_enc_schedule e;
    aes_dec_schedule d;
    ASSERT_EQ(aes_encrypt_key(key.data(), static_cast<int>(c.key_len), &e), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), static_cast<int>(c.key_len), &d), 0);
    // The spare byte keeps the buffers non-empty when count or len is 0; the three extra bytes in
    // batch make room for the odd starting offset.
    std::vector<uint8_t> plain(c.count * c.len + 1), batch(plain.size() + 3), expect(plain.size());
    for (auto& b : plain) b = static_cast<uint8_t>(next() >> 16);
    std::vector<BlockRef> refs;
    for (size_t i = 0; i < c.count; ++i) {
      // Unit 0 gets the highest 32-bit number, units 1 and 2 get 5 and 8, so an IV derived by
      // counting up from the first unit would fail.
      const uint32_t number = i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(2 + 3 * i);
      // Odd units are converted in place at an odd address, even ones into
      // a separate buffer.
      uint8_t* at = batch.data() + 3 + i * c.len;
      if (c.len) std::memcpy(at, plain.data() + i * c.len, c.len);
      refs.push_back({i % 2 ? at : plain.data() + i * c.len, at, number});
      ASSERT_EQ(
          EncryptBlock(plain.data() + i * c.len, expect.data() + i * c.len, c.len, number, &e), 0);
    }
    ASSERT_EQ(EncryptBlocks(refs.data(), refs.size(), c.len, &e), 0);
    ASSERT_EQ(std::memcmp(batch.data() + 3, expect.data(), c.count * c.len), 0);

    // The outputs now hold ciphertext, and every unit is decrypted in place. Decryption needs the
    // encryption schedule too, since the IV is an encrypted block number.
    for (auto& r : refs) r.in = r.out;
    ASSERT_EQ(DecryptBlocks(refs.data(), refs.size(), c.len, &e, &d), 0);
    ASSERT_EQ(std::memcmp(batch.data() + 3, plain.data(), c.count * c.len), 0);
  }
}

TEST_P(Batch, UnusableLengthOrScheduleWritesNothing) {
  aes_enc_schedule e, never{};
  aes_dec_schedule d, dnever{};
  const uint8_t key[16] = {1};
  aes_encrypt_key(key, 16, &e);
  aes_decrypt_key(key, 16, &d);
  uint8_t buf[64];
  std::memset(buf, 0x5A, sizeof buf);
  BlockRef refs[2] = {{buf, buf, 2}, {buf + 32, buf + 32, 3}};
  // Each call has one unusable argument: 24 and 40 are not multiples of 16, and the others pass a
  // schedule that was never keyed. At length 40 the second unit would end at byte 72 of a 64-byte
  // buffer, so the length must be refused before any data is touched.
  EXPECT_EQ(EncryptBlocks(refs, 2, 24, &e), -1);
  EXPECT_EQ(EncryptBlocks(refs, 2, 32, &never), -1);
  EXPECT_EQ(DecryptBlocks(refs, 2, 40, &e, &d), -1);
  EXPECT_EQ(DecryptBlocks(refs, 2, 32, &never, &d), -1);
  EXPECT_EQ(DecryptBlocks(refs, 2, 32, &e, &dnever), -1);
  for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Both, Batch, ::testing::Values(AES_IMPL_TABLE, AES_IMPL_AESNI),
                         [](const auto& info) {
                           return std::string(info.param == AES_IMPL_TABLE ? "Table" : "AesNi");
                         });

}  // namespace
}  // namespace dbformat
