// Builds keyfiles for tests that need a database key recovered by the tools'
// key dialogue, from OpenSSL's PBKDF2-HMAC-SHA1 and AES key wrap (see
// reference_cipher.h), independent of the tools' own code.
//
// A keyfile is a sequence of items, each a 16-bit little-endian length and
// that many bytes:
//   version "1.0": the version, the key ID, the algorithm "1", then for each
//     administrator its user name, iterations, salt, KEK length and the
//     database key wrapped under the KEK derived from its password;
//   version "2.0": the version, then records: "KEY" (key ID, algorithm "1",
//     description, reserved item, database key wrapped under the master
//     key) and "ADM" (an administrator's items as above, wrapping the master
//     key).
// The whole-file builders cover the usual layouts; KeyfileItem, KeyRecord
// and AdmRecord let a test assemble unusual or malformed ones.
//
// Example:
//   zan_test::KeyfileKey key{"KEY-1", zan_test::TestKey(1), "first key"};
//   std::string v1 = zan_test::KeyfileV1(key, {{"admin", "secret", 50, 32}});
//   std::string v2 = zan_test::KeyfileV2({key}, {{"admin", "secret", 50, 32}});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reference_cipher.h"

namespace zan_test {

struct KeyfileAdmin {
  std::string user;
  std::string password;
  int iterations = 50;
  size_t kek_len = 32;  // 16, 24 or 32
  // The salt of the password; when absent, one derived from the user name.
  std::optional<std::string> salt = std::nullopt;
};

struct KeyfileKey {
  std::string id;
  Bytes key;  // the database key: 16, 24 or 32 bytes
  std::string description;
  std::string reserved = {};  // the KEY record's reserved item (version 2.0)
};

// One item: the length of `data` (at most 0xFFFF), then `data`.
std::string KeyfileItem(const std::string& data);
std::string KeyfileItem(const Bytes& data);

// An administrator's items, from the user name to `secret` wrapped under
// the KEK derived from the password.
std::string AdminItems(const KeyfileAdmin& admin, const Bytes& secret);

// Version 2.0 records: a KEY record with `key` wrapped under `master`, an
// ADM record wrapping `master`.
std::string KeyRecord(const KeyfileKey& key, const Bytes& master);
std::string AdmRecord(const KeyfileAdmin& admin, const Bytes& master);

// A key of `len` bytes derived from `seed`, so tests can name keys briefly.
Bytes TestKey(int seed, size_t len = 32);

// Version 1.0: `key`, then each of `admins`.
std::string KeyfileV1(const KeyfileKey& key, const std::vector<KeyfileAdmin>& admins);

// Version 2.0: a KEY record per key, then an ADM record per administrator,
// all sharing the master key `master`.
std::string KeyfileV2(const std::vector<KeyfileKey>& keys, const std::vector<KeyfileAdmin>& admins,
                      const Bytes& master = TestKey(99, 32));

// Writes `bytes` to `path` (replacing it); false on failure.
bool WriteKeyfile(const std::string& path, const std::string& bytes);

}  // namespace zan_test
