/*
 * Computes expected ciphertext, wrapped keys and derived keys with OpenSSL for tests to compare
 * against. The cipher functions pass three EVP candidates through Pick, which chooses by key size,
 * and then to Run, which does one complete init, update and final pass on a fresh context. The
 * unit functions first derive their IV by encrypting the unit number under the same key. PBKDF2
 * takes its own path straight to OpenSSL, and nothing is kept between calls.
 */
#include "reference_cipher.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zan_test {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The size must be settled here: Run hands OpenSSL only key.data(), so a cipher expecting more
// bytes than the vector holds would read past its end.
const EVP_CIPHER* Pick(size_t key_len, const EVP_CIPHER* c128, const EVP_CIPHER* c192,
                       const EVP_CIPHER* c256) {
  switch (key_len) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
  }
  throw std::invalid_argument("AES key length");
}

Bytes Run(const EVP_CIPHER* cipher, const Bytes& key, const uint8_t* iv, const uint8_t* data,
          size_t len, bool encrypt, bool wrap = false) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL refuses a wrap-mode cipher at init unless this flag is already set.
  if (wrap) EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("EVP_CipherInit_ex");
  // With padding on, encrypting would append a block. With it off, CBC or ECB input that is not a
  // multiple of 16 fails in the final call and throws.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Key wrap returns 8 bytes more than it is given: 16 bytes in, 24 out.
  Bytes out(len + 32);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    throw std::runtime_error("EVP_CipherUpdate");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Bytes AesBlock(const Bytes& key, const uint8_t* block, bool encrypt) {
  return Run(Pick(key.size(), EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()), key,
             nullptr, block, 16, encrypt);
}

Bytes UnitIv(const Bytes& key, uint32_t number) {
  // Number 0x01020304 gives 01 02 03 04; the twelve bytes not listed are zero.
  uint8_t block[16] = {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                       static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  return AesBlock(key, block, true);
}

Bytes EncryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len) {
  Bytes iv = UnitIv(key, number);
  return Run(Pick(key.size(), EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()), key,
             iv.data(), data, len, true);
}

Bytes DecryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len) {
  Bytes iv = UnitIv(key, number);
  return Run(Pick(key.size(), EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()), key,
             iv.data(), data, len, false);
}

Bytes KeyWrap(const Bytes& kek, const Bytes& plain) {
  return Run(Pick(kek.size(), EVP_aes_128_wrap(), EVP_aes_192_wrap(), EVP_aes_256_wrap()), kek,
             nullptr, plain.data(), plain.size(), true, true);
}

Bytes Pbkdf2Sha1(const std::string& password, const Bytes& salt, int iterations, size_t len) {
  Bytes out(len);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha1(),
                        static_cast<int>(len), out.data()) != 1)
    throw std::runtime_error("PKCS5_PBKDF2_HMAC");
  return out;
}

}  // namespace zan_test
