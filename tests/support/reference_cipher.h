// Independent reference for the tools' encryption, built on OpenSSL, so tests
// check the tools' output against code that shares nothing with them:
//   - the unit rule: AES-CBC over the whole unit (a database block or a part
//     of a journal record) with IV = AES-ECB(key, n big-endian || 0^12);
//   - single AES blocks, AES key wrap and PBKDF2-HMAC-SHA1, from which
//     keyfiles are built (see keyfile_builder.h).
// Keys are 16, 24 or 32 bytes; a bad length or an OpenSSL failure throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zan_test {

using Bytes = std::vector<uint8_t>;

// One AES block (16 bytes at `block`) encrypted or decrypted under `key`.
Bytes AesBlock(const Bytes& key, const uint8_t* block, bool encrypt);

// IV of unit `number` under `key`.
Bytes UnitIv(const Bytes& key, uint32_t number);

// Encrypts or decrypts one unit (length a multiple of 16).
Bytes EncryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len);
Bytes DecryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len);

// AES key wrap (RFC 3394, default IV) of `plain` under `kek`.
Bytes KeyWrap(const Bytes& kek, const Bytes& plain);

// PBKDF2-HMAC-SHA1 of `password` with `salt`, `len` bytes.
Bytes Pbkdf2Sha1(const std::string& password, const Bytes& salt, int iterations, size_t len);

}  // namespace zan_test
