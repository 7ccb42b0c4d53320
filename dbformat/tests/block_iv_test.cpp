#include "block_iv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace dbformat {
namespace {

// Reference: one AES-ECB block computed by OpenSSL.
std::vector<uint8_t> ReferenceEcb(const std::vector<uint8_t>& key, const uint8_t in[16]) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(32);
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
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
  aes_enc_schedule ks{};
  uint8_t iv[kBlockIvSize];
  EXPECT_EQ(BlockIv(&ks, 2, iv), -1);
}

}  // namespace
}  // namespace dbformat
