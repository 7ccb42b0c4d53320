/*
 * Serialises a keyfile as a flat run of length-prefixed items and writes it to disk. A
 * key-encryption key is derived from the password; in version 1.0 it wraps the database key
 * directly, while in 2.0 it wraps a master key that in turn wraps the database key. Salt and
 * master key are fixed, so equal content gives identical bytes. Failures in the cryptographic
 * calls abort, whereas file errors are returned to the caller.
 */
#include "keyfile_builder.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace dbgen {
namespace {

using Bytes = std::vector<uint8_t>;

// The length goes first as two bytes, low byte first, so an item can hold at most 65535 bytes.
// "1.0" becomes 03 00 followed by its three characters.
void Item(std::string* out, const std::string& data) {
  out->push_back(static_cast<char>(data.size() & 0xFF));
  out->push_back(static_cast<char>(data.size() >> 8));
  *out += data;
}

// Copies by range rather than as a C string, so zero bytes in a salt or wrapped key survive.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Pbkdf2(const std::string& password, const Bytes& salt, int iterations, size_t len) {
  Bytes out(len);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, static_cast<int>(len),
                             out.data()) != 1) {
    std::abort();
  }
  return out;
}

// AES key wrap adds 8 bytes: a 16-byte key gives 24, a 32-byte key 40. `kek` must be 16, 24 or 32
// bytes, since its size picks the cipher.
Bytes Wrap(const Bytes& kek, const Bytes& key) {
  const EVP_CIPHER* c = kek.size() == 16   ? EVP_aes_128_wrap()
                        : kek.size() == 24 ? EVP_aes_192_wrap()
                                           : EVP_aes_256_wrap();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL refuses wrap ciphers through the EVP interface unless this flag is set before
  // initialisation.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(key.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(ctx, c, nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n1, key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  // The buffer was allocated larger than the result, so it is cut to the bytes actually produced.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string BuildKeyfile(const KeyfileContent& content) {
  const Bytes salt = {0x5a, 0x41, 0x4e, 0x73, 0x61, 0x6c, 0x74, 0x21, 0x09, 0x00, 0xff, 0x10};
  const Bytes kek = Pbkdf2(content.password, salt, content.iterations, content.kek_len);
  std::string out;
  if (content.version == 1) {
    Item(&out, "1.0");
    Item(&out, content.key_id);
    Item(&out, "1");
    Item(&out, content.user);
    Item(&out, std::to_string(content.iterations));
    Item(&out, Str(salt));
    Item(&out, std::to_string(content.kek_len));
    Item(&out, Str(Wrap(kek, content.key)));
    return out;
  }
  Bytes master(32);
  // The cast keeps the low byte: index 1 gives 0xC3 ^ 11 = 0xC8, and index 24 gives 0xC3 ^ 264,
  // stored as 0xCB.
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(0xC3 ^ (i * 11));
  Item(&out, "2.0");
  Item(&out, "KEY");
  Item(&out, content.key_id);
  Item(&out, "1");
  Item(&out, "database key for tests");
  Item(&out, "");
  Item(&out, Str(Wrap(master, content.key)));
  Item(&out, "ADM");
  Item(&out, content.user);
  Item(&out, std::to_string(content.iterations));
  Item(&out, Str(salt));
  Item(&out, std::to_string(content.kek_len));
  Item(&out, Str(Wrap(kek, master)));
  return out;
}

bool WriteKeyfile(const std::string& path, const KeyfileContent& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string data = BuildKeyfile(content);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open makes the write a no-op and leaves the stream in a failed state, so the result
  // is false.
  return static_cast<bool>(f);
}

}  // namespace dbgen
