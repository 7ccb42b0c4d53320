// Builds keyfiles for tests that need a database key recovered by the tools'
// prompts: version 1.0 (one key) or 2.0 (one KEY record and one ADM record).
// Key-encryption keys come from OpenSSL's PBKDF2-HMAC-SHA1 and keys are
// wrapped with OpenSSL's AES key wrap, independent of the tools' own code.
#ifndef ZAN_TESTS_DBGEN_KEYFILE_BUILDER_H_
#define ZAN_TESTS_DBGEN_KEYFILE_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dbgen {

struct KeyfileContent {
  int version = 1;  // 1: "1.0", 2: "2.0"
  std::string key_id;
  std::vector<uint8_t> key;  // the database key: 16, 24 or 32 bytes
  std::string user;
  std::string password;
  int iterations = 50;
  size_t kek_len = 32;  // 16, 24 or 32
};

// The keyfile's bytes.
std::string BuildKeyfile(const KeyfileContent& content);

// Writes the keyfile to `path`; false on failure.
bool WriteKeyfile(const std::string& path, const KeyfileContent& content);

}  // namespace dbgen

#endif  // ZAN_TESTS_DBGEN_KEYFILE_BUILDER_H_
