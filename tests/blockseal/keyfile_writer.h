// Builds keyfiles of versions 1.0 and 2.0 for tests, from OpenSSL's PBKDF2
// and AES key wrap, so that blockseal's key recovery is checked against an
// independent writer.
#pragma once

#include <string>
#include <vector>

#include "reference_cipher.h"

namespace blockseal_test {

struct Admin {
  std::string user;
  std::string password;
  int iterations = 64;
  size_t kek_len = 32;
};

struct DbKey {
  std::string id;
  Bytes key;  // 16, 24 or 32 bytes
  std::string description;
};

// Version 1.0: one key, administrators after it.
std::string KeyfileV1(const DbKey& key, const std::vector<Admin>& admins);

// Version 2.0: the KEY records, then one ADM record per administrator, all
// sharing one master key.
std::string KeyfileV2(const std::vector<DbKey>& keys, const std::vector<Admin>& admins);

// A key of `len` bytes derived from `seed`, so tests can name keys briefly.
Bytes TestKey(int seed, size_t len = 32);

}  // namespace blockseal_test
