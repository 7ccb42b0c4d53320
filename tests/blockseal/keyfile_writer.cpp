/*
 * Writes keyfiles as a plain run of items, each a length and its data. In version 1.0 every
 * administrator's entry wraps the database key itself. In version 2.0 the keys are wrapped under
 * one master key, and the administrators' entries wrap that master key instead.
 */
#include "keyfile_writer.h"

#include <stdexcept>

namespace blockseal_test {
namespace {

void Item(std::string* out, const std::string& data) {
  // The length takes two bytes, low byte first: 300 is stored as 0x2C 0x01. Anything above 65535
  // would be cut off, hence the exception.
  if (data.size() > 0xFFFF) throw std::invalid_argument("keyfile item too long");
  out->push_back(static_cast<char>(data.size() & 0xFF));
  out->push_back(static_cast<char>(data.size() >> 8));
  out->append(data);
}

void Item(std::string* out, const Bytes& data) { Item(out, std::string(data.begin(), data.end())); }

// The salt is computed, not random, so the same input gives the same keyfile bytes.
Bytes SaltFor(const Admin& admin) {
  Bytes salt(16);
  for (size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<uint8_t>(admin.user.size() * 31 + i * 7 + 1);
  return salt;
}

// The administrator's items after its user name: iterations, salt, KEK
// length and `secret` wrapped under the KEK from the password.
void AdminItems(std::string* out, const Admin& admin, const Bytes& secret) {
  Bytes salt = SaltFor(admin);
  Bytes kek = Pbkdf2Sha1(admin.password, salt, admin.iterations, admin.kek_len);
  // The user name is written here too, ahead of the iterations.
  Item(out, admin.user);
  Item(out, std::to_string(admin.iterations));
  Item(out, salt);
  Item(out, std::to_string(admin.kek_len));
  Item(out, KeyWrap(kek, secret));
}

}  // namespace

// Different small seeds give different keys; seed 1 starts 42, 53, 64.
Bytes TestKey(int seed, size_t len) {
  Bytes key(len);
  for (size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 5);
  return key;
}

std::string KeyfileV1(const DbKey& key, const std::vector<Admin>& admins) {
  std::string out;
  Item(&out, std::string("1.0"));
  Item(&out, key.id);
  Item(&out, std::string("1"));
  for (const Admin& admin : admins) AdminItems(&out, admin, key.key);
  return out;
}

std::string KeyfileV2(const std::vector<DbKey>& keys, const std::vector<Admin>& admins) {
  Bytes master = TestKey(99, 32);
  std::string out;
  Item(&out, std::string("2.0"));
  for (const DbKey& key : keys) {
    Item(&out, std::string("KEY"));
    Item(&out, key.id);
    Item(&out, std::string("1"));
    Item(&out, key.description);
    Item(&out, std::string("reserved"));
    Item(&out, KeyWrap(master, key.key));
  }
  for (const Admin& admin : admins) {
    Item(&out, std::string("ADM"));
    AdminItems(&out, admin, master);
  }
  return out;
}

}  // namespace blockseal_test
