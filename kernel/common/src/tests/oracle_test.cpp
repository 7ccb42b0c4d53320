// Random keys, IVs and buffers checked against OpenSSL as an independent
// implementation, on the table path and the AES-NI path each forced.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

#include "aes.h"
#include "aeskeywrap.h"
#include "pbkdf2.h"
#include "sha1.h"
#include "vector_file.h"

namespace {

// Compares the AES, key wrap, PBKDF2 and SHA-1 routines with OpenSSL on generated input. Keys,
// IVs, data and sizes come from this one generator; its fixed seed makes a run repeatable, but
// running fewer tests or another order changes what the later ones draw. OpenSslCbc and
// OpenSslWrap produce the expected bytes and pick the cipher from the key's length. The Oracle
// fixture forces one AES implementation per run of its tests, while the two hash tests at the end
// stand outside it.
std::mt19937 rng(20240611);

Bytes Random(size_t n) {
  Bytes b(n);
  for (auto& x : b) x = (unsigned char)rng();
  return b;
}

// Lengths other than 16 and 24 fall through to the 256-bit cipher, so the key must be 16, 24 or 32
// bytes long; OpenSSL reads as many bytes as the cipher needs.
const EVP_CIPHER* Cbc(size_t key_len) {
  return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

const EVP_CIPHER* Wrap(size_t key_len) {
  return key_len == 16   ? EVP_aes_128_wrap()
         : key_len == 24 ? EVP_aes_192_wrap()
                         : EVP_aes_256_wrap();
}

Bytes OpenSslCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, Cbc(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // With padding on, OpenSSL would expect a further block on encryption and hold back the last one
  // on decryption. With it off, whole blocks come out of the update call in full and no final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 16);
  int n = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(c);
  out.resize((size_t)n);
  return out;
}

// Returns the wrapped (or unwrapped) bytes, or an empty vector on failure.
Bytes OpenSslWrap(bool wrap, const Bytes& kek, const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // EVP requires this flag on the context before a wrap-mode cipher is used.
  EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The null IV selects the standard's default initial value, which AES_key_wrap has to use as
  // well for the results to agree.
  EVP_CipherInit_ex(c, Wrap(kek.size()), nullptr, kek.data(), nullptr, wrap ? 1 : 0);
  // Wrapping adds 8 bytes and unwrapping removes 8, so the spare 16 cover both directions.
  Bytes out(in.size() + 16);
  int n = 0;
  int ok = EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(c);
  // A failed integrity check on unwrapping ends here. The context is freed first, so both ways out
  // release it.
  if (ok <= 0) return {};
  out.resize((size_t)n);
  return out;
}

class Oracle : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (aes_set_impl(GetParam()) != 0) GTEST_SKIP() << "AES-NI not available";
  }
  // GoogleTest runs this after a skip in SetUp too, so the automatic choice is back in either
  // case.
  void TearDown() override { aes_set_impl(AES_IMPL_AUTO); }
};

TEST_P(Oracle, CbcAndSingleBlocks) {
  const size_t sizes[] = {16, 24, 32};
  for (int round = 0; round < 150; ++round) {
    Bytes key = Random(sizes[round % 3]), iv = Random(16);
    // Lengths cover the 8-block pipeline and its remainder; the offset
    // makes the buffers unaligned.
    const size_t len = 16 * (rng() % 70);
    const size_t offset = rng() % 8;
    Bytes plain = Random(len);
    aes_enc_schedule e;
    aes_dec_schedule d;
    ASSERT_EQ(aes_encrypt_key(key.data(), (int)key.size(), &e), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), (int)key.size(), &d), 0);

    Bytes buf(len + offset);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (len) std::memcpy(buf.data() + offset, plain.data(), len);
    Bytes v = iv;
    ASSERT_EQ(aes_cbc_encrypt(buf.data() + offset, buf.data() + offset, (int)len, v.data(), &e), 0);
    Bytes expect = OpenSslCbc(true, key, iv, plain);
    ASSERT_EQ(ToHex(buf.data() + offset, len), ToHex(expect)) << "round " << round;
    // With no blocks there is no last ciphertext block to compare, and len - 16 would wrap around.
    if (len) {
      EXPECT_EQ(ToHex(v), ToHex(expect.data() + len - 16, 16));
    }

    // Decryption goes to a separate buffer, shifted by one byte, where the encryption above ran in
    // place.
    Bytes out(len + 1);
    v = iv;
    ASSERT_EQ(aes_cbc_decrypt(buf.data() + offset, out.data() + 1, (int)len, v.data(), &d), 0);
    ASSERT_EQ(ToHex(out.data() + 1, len), ToHex(plain)) << "round " << round;

    unsigned char block[17];
    Bytes single = Random(16);
    ASSERT_EQ(aes_encrypt(single.data(), block + 1, &e), 0);
    // CBC over one block with a zero IV is the bare block cipher, so the CBC helper can serve as
    // the reference for aes_encrypt.
    Bytes zero_iv(16, 0);
    EXPECT_EQ(ToHex(block + 1, 16), ToHex(OpenSslCbc(true, key, zero_iv, single)));
    ASSERT_EQ(aes_decrypt(block + 1, block + 1, &d), 0);
    EXPECT_EQ(ToHex(block + 1, 16), ToHex(single));
  }
}

// Independent chains encrypted side by side give, chain by chain, what
// OpenSSL gives for each chain alone: every lane count of one interleaved
// pass, batches that split into uneven groups, and buffers at odd addresses,
// half of them converted in place.
TEST_P(Oracle, ChainsEncryptedTogetherMatchEachChainAlone) {
  struct Case {
    int chains;
    int blocks;  // 16-byte blocks per chain
    size_t key_len;
    size_t offset;  // of every buffer from an aligned address
  };
  std::vector<Case> cases;
  // Eight lane counts at three key sizes give 24 cases. Key sizes are multiples of 8, so the
  // offset comes out as lanes % 8: 3 lanes sit at offset 3, and 8 lanes at offset 0.
  for (int lanes = 1; lanes <= 8; ++lanes)
    for (size_t key_len : {16, 24, 32})
      cases.push_back({lanes, lanes % 2 ? 256 : 3, key_len, (size_t)(lanes + key_len) % 8});
  // These add batches larger than 8, both uneven (9, 23) and even (16), chains without blocks, a
  // batch without chains, and chains of 4096 * 16 = 65536 bytes.
  const Case odd[] = {
      {9, 128, 32, 1}, {11, 5, 16, 3},   {13, 1, 24, 0},   {16, 128, 32, 0},
      {17, 2, 16, 7},  {23, 9, 24, 5},   {31, 4, 32, 2},   {3, 0, 16, 0},
      {0, 4, 32, 0},   {1, 4096, 32, 1}, {8, 4096, 16, 0},
  };
  cases.insert(cases.end(), std::begin(odd), std::end(odd));

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chains << " chains of " << c.blocks << " blocks, key "
                                    << c.key_len << ", offset " << c.offset);
    const Bytes key = Random(c.key_len);
    const size_t len = 16 * (size_t)c.blocks;
    aes_enc_schedule e;
    aes_dec_schedule d;
    ASSERT_EQ(aes_encrypt_key(key.data(), (int)key.size(), &e), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), (int)key.size(), &d), 0);

    // ivs keeps the starting values for OpenSSL and for the way back; iv holds the working copies
    // that the batch call overwrites.
    std::vector<Bytes> plain, ivs, in, out, iv;
    for (int i = 0; i < c.chains; ++i) {
      plain.push_back(Random(len));
      ivs.push_back(Random(16));
      // The extra byte keeps the vector non-empty when a chain has no blocks, so its pointer is
      // still valid.
      in.emplace_back(len + c.offset + 1);
      out.emplace_back(len + c.offset + 1);
      iv.push_back(Bytes(16 + c.offset));
      if (len) std::memcpy(in[i].data() + c.offset, plain[i].data(), len);
      std::memcpy(iv[i].data() + c.offset, ivs[i].data(), 16);
    }
    std::vector<aes_cbc_chain> chains;
    for (int i = 0; i < c.chains; ++i) {
      unsigned char* src = in[i].data() + c.offset;
      // Even chains are converted in place and odd ones into out, mixed within one batch. The
      // entries merely point into in, out and iv, which must stay alive and unresized until the
      // last comparison.
      chains.push_back({src, i % 2 ? out[i].data() + c.offset : src, iv[i].data() + c.offset});
    }
    ASSERT_EQ(aes_cbc_encrypt_chains(chains.data(), c.chains, (int)len, &e), 0);
    for (int i = 0; i < c.chains; ++i) {
      const Bytes expect = OpenSslCbc(true, key, ivs[i], plain[i]);
      ASSERT_EQ(ToHex(chains[i].out, len), ToHex(expect)) << "chain " << i;
      // A chain of no blocks must hand its IV back unchanged.
      const Bytes last = len ? Bytes(expect.end() - 16, expect.end()) : ivs[i];
      EXPECT_EQ(ToHex(chains[i].iv, 16), ToHex(last)) << "chain " << i;
    }

    // And back, through the batch decryption, in place.
    for (int i = 0; i < c.chains; ++i) {
      // Encryption left the last ciphertext block here, while decryption has to start from the
      // original IV.
      std::memcpy(chains[i].iv, ivs[i].data(), 16);
      chains[i].in = chains[i].out;
    }
    ASSERT_EQ(aes_cbc_decrypt_chains(chains.data(), c.chains, (int)len, &d), 0);
    for (int i = 0; i < c.chains; ++i)
      ASSERT_EQ(ToHex(chains[i].out, len), ToHex(plain[i])) << "chain " << i;
  }
}

TEST_P(Oracle, KeyWrapBothWays) {
  const size_t sizes[] = {16, 24, 32};
  for (int round = 0; round < 60; ++round) {
    Bytes kek = Random(sizes[round % 3]);
    // Key data runs from 8 * 2 = 16 to 8 * 7 = 56 bytes in steps of 8; wrapped, that is at most 64
    // bytes, which fits out.
    Bytes data = Random(8 * (2 + rng() % 6));
    unsigned char out[80];
    int outlen = 0;
    ASSERT_EQ(
        AES_key_wrap(data.data(), (int)data.size(), kek.data(), (int)kek.size(), out, &outlen), 1);
    Bytes wrapped = OpenSslWrap(true, kek, data);
    ASSERT_EQ(ToHex(out, (size_t)outlen), ToHex(wrapped));
    ASSERT_EQ(AES_key_unwrap(wrapped.data(), (int)wrapped.size(), kek.data(), (int)kek.size(), out,
                             &outlen),
              1);
    EXPECT_EQ(ToHex(out, (size_t)outlen), ToHex(data));
    // Any flipped bit fails the integrity check, here as in OpenSSL.
    wrapped[rng() % wrapped.size()] ^= (unsigned char)(1u << (rng() % 8));
    EXPECT_EQ(AES_key_unwrap(wrapped.data(), (int)wrapped.size(), kek.data(), (int)kek.size(), out,
                             &outlen),
              0);
    EXPECT_TRUE(OpenSslWrap(false, kek, wrapped).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Oracle, ::testing::Values(AES_IMPL_TABLE, AES_IMPL_AESNI),
                         [](const auto& info) {
                           return std::string(info.param == AES_IMPL_TABLE ? "Table" : "AesNi");
                         });

TEST(OracleHash, Pbkdf2AroundTheHmacKeyBlock) {
  // Password lengths around 64 bytes, where the HMAC key switches to the
  // password's digest; output lengths that end mid-block.
  for (int round = 0; round < 120; ++round) {
    // The first 8 rounds walk through 60 to 67 bytes, so both sides of the 64-byte limit are met
    // whatever the generator draws; later rounds take 0 to 99.
    const int pass_len = round < 8 ? 60 + round : (int)(rng() % 100);
    Bytes pass = Random((size_t)pass_len), salt = Random(rng() % 40);
    const int iter = 1 + (int)(rng() % 40);
    // At 20 bytes per SHA-1 block, 1 to 70 bytes need one to four blocks.
    const int outlen = 1 + (int)(rng() % 70);
    Bytes ours((size_t)outlen), theirs((size_t)outlen);
    ASSERT_EQ(
        pbkdf2i(pass.data(), pass_len, iter, salt.data(), (int)salt.size(), ours.data(), outlen),
        1);
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), pass_len, salt.data(),
                           (int)salt.size(), iter, outlen, theirs.data());
    ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "password " << pass_len << " iter " << iter;
  }
}

TEST(OracleHash, Sha1InRandomPieces) {
  for (int round = 0; round < 100; ++round) {
    Bytes msg = Random(rng() % 600);
    SHA1Context c;
    SHA1Reset(&c);
    size_t at = 0;
    while (at < msg.size()) {
      // A piece can be empty, which adds nothing and makes the loop draw again, or up to 149
      // bytes, enough to complete two 64-byte blocks in one call.
      size_t piece = std::min(msg.size() - at, (size_t)(rng() % 150));
      ASSERT_EQ(SHA1Input(&c, msg.data() + at, (unsigned)piece), 0);
      at += piece;
    }
    uint8_t ours[20], theirs[20];
    ASSERT_EQ(SHA1Result(&c, ours), 0);
    SHA1(msg.data(), msg.size(), theirs);
    ASSERT_EQ(ToHex(ours, 20), ToHex(theirs, 20)) << "length " << msg.size();
  }
}

}  // namespace
