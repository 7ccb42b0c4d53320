// Keys and keyfiles shared by the whole-program tests: two database keys
// with IDs of different lengths, one administrator, and keyfiles of both
// versions written into a test's directory.
#pragma once

#include <string>

#include "blockseal_env.h"
#include "keyfile_writer.h"

namespace blockseal_test {

inline const char kAdmin[] = "admin";
inline const char kPassword[] = "s3cret pass";

inline DbKey KeyA() { return {"KEY-A-2024", TestKey(1, 32), "first key"}; }
inline DbKey KeyB() { return {"KEY-B-ROTATED-2025", TestKey(2, 16), "second key"}; }
inline DbKey KeyC() { return {"KEY-C", TestKey(3, 24), "third key"}; }

inline Admin TheAdmin() { return {kAdmin, kPassword, 50, 32}; }

// Writes a version 1.0 keyfile holding `key`, returns its path.
inline std::string WriteKeyfileV1(const TempDir& dir, const std::string& name, const DbKey& key) {
  std::string path = dir.File(name);
  WriteFile(path, KeyfileV1(key, {{"other", "x", 10, 16}, TheAdmin()}));
  return path;
}

// Writes a version 2.0 keyfile holding `keys`, returns its path.
inline std::string WriteKeyfileV2(const TempDir& dir, const std::string& name,
                                  const std::vector<DbKey>& keys) {
  std::string path = dir.File(name);
  WriteFile(path, KeyfileV2(keys, {TheAdmin()}));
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
