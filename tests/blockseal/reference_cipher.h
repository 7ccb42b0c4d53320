// Independent reference for the unit encryption rule, built on OpenSSL:
// AES-CBC over the whole unit with IV = AES-ECB(key, n big-endian || 0^12).
// Tests check blockseal's output against it unit by unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace blockseal_test {

using Bytes = std::vector<uint8_t>;

// IV of unit `number` under `key` (16, 24 or 32 bytes).
Bytes UnitIv(const Bytes& key, uint32_t number);

// Encrypts or decrypts one unit (length a multiple of 16).
Bytes EncryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len);
Bytes DecryptUnit(const Bytes& key, uint32_t number, const uint8_t* data, size_t len);

// AES key wrap (RFC 3394, default IV) of `plain` under `kek`.
Bytes KeyWrap(const Bytes& kek, const Bytes& plain);

// PBKDF2-HMAC-SHA1.
Bytes Pbkdf2Sha1(const std::string& password, const Bytes& salt, int iterations, size_t len);

}  // namespace blockseal_test
