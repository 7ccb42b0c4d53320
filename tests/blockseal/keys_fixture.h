// Keys and keyfiles shared by the whole-program tests: two database keys
// with IDs of different lengths, one administrator, and keyfiles of both
// versions written into a test's directory.
#pragma once

#include <string>

#include "blockseal_env.h"
#include "keyfile_builder.h"
#include "reference_cipher.h"

namespace blockseal_test {

using zan_test::Bytes;
using zan_test::EncryptUnit;
using zan_test::KeyfileAdmin;
using zan_test::KeyfileKey;

inline const char kAdmin[] = "admin";
inline const char kPassword[] = "s3cret pass";

// A non-empty reserved item checks that it is read past, not interpreted.
inline KeyfileKey KeyA() {
  return {"KEY-A-2024", zan_test::TestKey(1, 32), "first key", "reserved"};
}
inline KeyfileKey KeyB() {
  return {"KEY-B-ROTATED-2025", zan_test::TestKey(2, 16), "second key", "reserved"};
}
inline KeyfileKey KeyC() { return {"KEY-C", zan_test::TestKey(3, 24), "third key", "reserved"}; }

inline KeyfileAdmin TheAdmin() { return {kAdmin, kPassword, 50, 32}; }

// Writes a version 1.0 keyfile holding `key`, returns its path.
inline std::string WriteKeyfileV1(const TempDir& dir, const std::string& name,
                                  const KeyfileKey& key) {
  std::string path = (dir / name);
  WriteFile(path, zan_test::KeyfileV1(key, {{"other", "x", 10, 16}, TheAdmin()}));
  return path;
}

// Writes a version 2.0 keyfile holding `keys`, returns its path.
inline std::string WriteKeyfileV2(const TempDir& dir, const std::string& name,
                                  const std::vector<KeyfileKey>& keys) {
  std::string path = (dir / name);
  WriteFile(path, zan_test::KeyfileV2(keys, {TheAdmin()}));
  return path;
}

// Options naming a keyfile with the administrator and password.
inline std::vector<std::string> InKey(const std::string& keyfile) {
  return {"-inkeyfile", keyfile, "-inuser", kAdmin, "-inpass", kPassword};
}
inline std::vector<std::string> OutKey(const std::string& keyfile) {
  return {"-outkeyfile", keyfile, "-outuser", kAdmin, "-outpass", kPassword};
}

inline std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace blockseal_test
