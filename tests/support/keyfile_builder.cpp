/*
 * Serialises keys and administrators from the inside out: framed items are joined into records,
 * and records into a whole file. AdminItems serves both versions, and only the secret passed to it
 * differs: KeyfileV1 hands it the database key itself, while KeyfileV2 hands it the master key
 * under which KeyRecord has wrapped each database key. Results are byte strings that may contain
 * NULs.
 */
#include "keyfile_builder.h"

#include <fstream>
#include <stdexcept>

namespace zan_test {
namespace {

// The salt used when an administrator names none: 16 bytes that differ
// between user names of different lengths.
std::string DefaultSalt(const std::string& user) {
  std::string salt(16, '\0');
  // A four-letter name gives 125, 132, 139 and so on: 4 * 31 + 1, then 7 more per position, modulo
  // 256. Names of equal length share a salt.
  for (size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<char>(static_cast<uint8_t>(user.size() * 31 + i * 7 + 1));
  return salt;
}

}  // namespace

std::string KeyfileItem(const std::string& data) {
  if (data.size() > 0xFFFF) throw std::invalid_argument("keyfile item too long");
  std::string out;
  // Low byte first: 300 bytes (0x012C) are announced as 2C 01.
  out.push_back(static_cast<char>(data.size() & 0xFF));
  out.push_back(static_cast<char>(data.size() >> 8));
  return out + data;
}

std::string KeyfileItem(const Bytes& data) {
  return KeyfileItem(std::string(data.begin(), data.end()));
}

std::string AdminItems(const KeyfileAdmin& admin, const Bytes& secret) {
  const std::string salt = admin.salt ? *admin.salt : DefaultSalt(admin.user);
  // The salt, iterations and KEK length used here must be the ones written below, because a reader
  // derives the KEK again from those items.
  const Bytes kek =
      Pbkdf2Sha1(admin.password, Bytes(salt.begin(), salt.end()), admin.iterations, admin.kek_len);
  return KeyfileItem(admin.user) + KeyfileItem(std::to_string(admin.iterations)) +
         KeyfileItem(salt) + KeyfileItem(std::to_string(admin.kek_len)) +
         KeyfileItem(KeyWrap(kek, secret));
}

std::string KeyRecord(const KeyfileKey& key, const Bytes& master) {
  return KeyfileItem("KEY") + KeyfileItem(key.id) + KeyfileItem("1") +
         KeyfileItem(key.description) + KeyfileItem(key.reserved) +
         KeyfileItem(KeyWrap(master, key.key));
}

std::string AdmRecord(const KeyfileAdmin& admin, const Bytes& master) {
  return KeyfileItem("ADM") + AdminItems(admin, master);
}

Bytes TestKey(int seed, size_t len) {
  Bytes key(len);
  // Seed 1 gives 42, 53, 64 and so on, modulo 256.
  for (size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 5);
  return key;
}

std::string KeyfileV1(const KeyfileKey& key, const std::vector<KeyfileAdmin>& admins) {
  std::string out = KeyfileItem("1.0") + KeyfileItem(key.id) + KeyfileItem("1");
  for (const KeyfileAdmin& admin : admins) out += AdminItems(admin, key.key);
  return out;
}

std::string KeyfileV2(const std::vector<KeyfileKey>& keys, const std::vector<KeyfileAdmin>& admins,
                      const Bytes& master) {
  std::string out = KeyfileItem("2.0");
  for (const KeyfileKey& key : keys) out += KeyRecord(key, master);
  for (const KeyfileAdmin& admin : admins) out += AdmRecord(admin, master);
  return out;
}

bool WriteKeyfile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace zan_test
