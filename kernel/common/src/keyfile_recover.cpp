// Key recovery from a keyfile's items: version 1.0 and 2.0 records, the
// candidate rule, the key-encryption key and the two unwraps.
#include <string.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "aeskeywrap.h"
#include "keyfile_internal.h"
#include "keyfile_items.h"
#include "pbkdf2.h"

namespace {

// Item capacities by role.
constexpr int kCapText = 512;
constexpr int kCapKeyId = MAX_KEY_ID_LEN;
constexpr int kCapDescription = KEYFILE_DESCRIPTION_CAP;
constexpr int kCapWrapped = KEYFILE_WRAPPED_CAP;

// A decimal item: leading white space and a sign allowed, parsing stops at
// the first non-digit, empty or non-numeric reads as 0. Out-of-range values
// saturate instead of overflowing.
int parse_number(const unsigned char* item, int len) {
  int i = 0;
  while (i < len && std::isspace(item[i])) ++i;
  bool negative = false;
  if (i < len && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  long long v = 0;
  for (; i < len && item[i] >= '0' && item[i] <= '9'; ++i) {
    v = v * 10 + (item[i] - '0');
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (negative) return v > (long long)INT_MAX ? INT_MIN : (int)-v;
  return v > INT_MAX ? INT_MAX : (int)v;
}

int read_number(keyfile_items& items) {
  unsigned char num[kCapText + 1];
  const int n = items.get_item(num, kCapText);
  return parse_number(num, n);
}

bool same_bytes(const unsigned char* a, int alen, const unsigned char* b, int blen) {
  return alen == blen && (alen == 0 || std::memcmp(a, b, (size_t)alen) == 0);
}

// Administrator names match when they have the same length and are equal
// ignoring ASCII letter case.
bool same_user(const unsigned char* item, int len, const char* user) {
  if ((size_t)len != std::strlen(user)) return false;
  for (int i = 0; i < len; ++i) {
    unsigned char a = item[i], b = (unsigned char)user[i];
    if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool is_tag(const unsigned char* item, int len, const char* tag) {
  // The three letters, optionally followed by a NUL inside the item.
  return (len == 3 || (len == 4 && item[3] == '\0')) && std::memcmp(item, tag, 3) == 0;
}

bool valid_kek_len(int n) { return n == 16 || n == 24 || n == 32; }

// One administrator entry (version 1.0) or ADM record (version 2.0).
struct Admin {
  unsigned char user[kCapText + 1];
  int user_len;
  int iterations;
  unsigned char salt[kCapText + 1];
  int salt_len;
  int kek_len;
  unsigned char wrapped[kCapWrapped + 1];
  int wrapped_len;
};

void read_admin(keyfile_items& items, Admin* a) {
  a->user_len = items.get_item(a->user, kCapText);
  a->iterations = read_number(items);
  a->salt_len = items.get_item(a->salt, kCapText);
  a->kek_len = read_number(items);
  a->wrapped_len = items.get_item(a->wrapped, kCapWrapped);
}

// The secrets of one recovery, wiped on every way out.
struct Secrets {
  Admin admin;
  keyfile_candidate table[KEYFILE_MAX_CANDIDATES];
  keyfile_candidate spare;  // a KEY record read while the table is full
  unsigned char kek[32];
  unsigned char master[kCapWrapped];
  int master_len;
  ~Secrets() { explicit_bzero(this, sizeof *this); }
};

// A malformed item ends the recovery with the item reader's error.
int item_failure(const keyfile_items& items, keyfile_error* error) {
  *error = items.error();
  return 0;
}

// Derives the key-encryption key of an administrator from the password.
void derive_kek(const char* pass, const Admin& a, unsigned char* kek) {
  pbkdf2i((const unsigned char*)pass, (int)std::strlen(pass), a.iterations, a.salt, a.salt_len, kek,
          a.kek_len);
}

// ---- Version 1.0 ----

// Reads the key ID and checks it against the file's for the direction.
int v1_key_id(keyfile_items& items, const keyfile_request& rq, unsigned char* file_id,
              int* file_id_len, keyfile_error* error) {
  const int len = items.get_item(file_id, kCapKeyId);
  if (items.failed()) return item_failure(items, error);
  *file_id_len = len;
  if (len < 1 || len > MAX_KEY_ID_LEN)
    return keyfile_set_error(error, false, "Illegal database encryption key ID length: %d\n", len);
  const bool same = same_bytes(file_id, len, rq.key_id, rq.key_id_len);
  if (rq.direction == 0 && !same) {
    const char* where = rq.form == KEYFILE_FORM_ORDERFLIP ? "database" : "database or journal file";
    return keyfile_set_error(error, false,
                             "The decryption key in the keyfile\n(key ID = %.*s)\ndoes not match "
                             "that specified in the %s header block\n(key ID = %.*s).\n",
                             len, (const char*)file_id, where, rq.key_id_len,
                             (const char*)rq.key_id);
  }
  if (rq.direction == 1 && same)
    return keyfile_set_error(error, false,
                             "The re-encryption key in the keyfile\n(key ID = %.*s)\nmatches that "
                             "already specified in the database or journal file header "
                             "block\n(key ID = %.*s).\n",
                             len, (const char*)file_id, rq.key_id_len, (const char*)rq.key_id);
  return 1;
}

// Reads administrator entries up to the one of the user.
int v1_find_admin(keyfile_items& items, const keyfile_request& rq, Admin* admin,
                  keyfile_error* error) {
  for (;;) {
    read_admin(items, admin);
    if (items.failed()) return item_failure(items, error);
    if (admin->user_len == 0)
      return keyfile_set_error(error, false, "Key material for \"%s\" not found in keyfile.\n",
                               rq.user);
    if (!valid_kek_len(admin->kek_len))
      return keyfile_set_error(error, false, "Illegal key encryption key length: %d\n",
                               admin->kek_len);
    if (same_user(admin->user, admin->user_len, rq.user)) return 1;
  }
}

int recover_v1(keyfile_items& items, const keyfile_request& rq, keyfile_result* out,
               keyfile_error* error) {
  unsigned char file_id[kCapKeyId + 1];
  int file_id_len = 0;
  if (!v1_key_id(items, rq, file_id, &file_id_len, error)) return 0;
  const int algorithm = read_number(items);
  if (items.failed()) return item_failure(items, error);
  if (algorithm != 1)
    return keyfile_set_error(error, false, "Illegal database encryption algorithm: %d", algorithm);
  Secrets s;
  if (!v1_find_admin(items, rq, &s.admin, error)) return 0;
  derive_kek(rq.pass, s.admin, s.kek);
  if (!AES_key_unwrap(s.admin.wrapped, s.admin.wrapped_len, s.kek, s.admin.kek_len, out->key,
                      &out->key_len))
    return keyfile_set_error(error, false, "%s",
                             rq.form == KEYFILE_FORM_ORDERFLIP
                                 ? "Key decrypt failure.  Possible incorrect password\n"
                                 : "Password incorrect.\n");
  std::memcpy(out->id, file_id, (size_t)file_id_len);
  out->id_len = file_id_len;
  return 1;
}

// ---- Version 2.0 ----

// Reads a KEY record into the next slot of the table and keeps it when it is
// a candidate for the direction.
int v2_key_record(keyfile_items& items, const keyfile_request& rq, Secrets* s, int* count,
                  keyfile_error* error) {
  keyfile_candidate* slot = *count < KEYFILE_MAX_CANDIDATES ? &s->table[*count] : &s->spare;
  unsigned char reserved[kCapText + 1];
  slot->id_len = items.get_item(slot->id, kCapKeyId);
  const int algorithm = read_number(items);
  slot->description_len = items.get_item(slot->description, kCapDescription);
  items.get_item(reserved, kCapText);
  slot->wrapped_len = items.get_item(slot->wrapped, kCapWrapped);
  if (items.failed()) return item_failure(items, error);
  if (algorithm != 1)
    return keyfile_set_error(error, false, "Illegal database encryption algorithm: %d", algorithm);
  // A key without an ID could never be found again from a file header.
  if (slot->id_len == 0)
    return keyfile_set_error(error, false, "Illegal database encryption key ID length: %d\n", 0);
  const bool same = same_bytes(slot->id, slot->id_len, rq.key_id, rq.key_id_len);
  if (rq.direction == 0 ? same : !same) {
    // The table has room for every candidate that can be offered; a keyfile
    // with more refuses rather than losing one silently.
    if (*count == KEYFILE_MAX_CANDIDATES)
      return keyfile_set_error(error, false, "Illegal keyfile record:  KEY\n");
    ++*count;
  }
  return 1;
}

// Reads records up to the user's ADM record, gathering candidate keys.
int v2_scan(keyfile_items& items, const keyfile_request& rq, Secrets* s, int* count,
            keyfile_error* error) {
  unsigned char tag[kCapText + 1];
  for (;;) {
    const int tag_len = items.get_item(tag, kCapText);
    if (items.failed()) return item_failure(items, error);
    if (tag_len == 0)
      return keyfile_set_error(error, false, "Key material for \"%s\" not found in keyfile.\n",
                               rq.user);
    if (is_tag(tag, tag_len, "KEY")) {
      if (!v2_key_record(items, rq, s, count, error)) return 0;
    } else if (is_tag(tag, tag_len, "ADM")) {
      read_admin(items, &s->admin);
      if (items.failed()) return item_failure(items, error);
      if (!valid_kek_len(s->admin.kek_len))
        return keyfile_set_error(error, false, "Illegal key encryption key length: %d\n",
                                 s->admin.kek_len);
      if (same_user(s->admin.user, s->admin.user_len, rq.user)) return 1;
    } else {
      return keyfile_set_error(error, false, "Illegal keyfile record:  %.*s\n", tag_len,
                               (const char*)tag);
    }
  }
}

// Picks the key among `count` candidates. Returns its index, or -1.
int v2_choose(const keyfile_request& rq, const keyfile_candidate* table, int count,
              keyfile_error* error) {
  if (count == 1) return 0;
  if (rq.direction == 0) {
    keyfile_set_error(error, false,
                      "The input keyfile does not contain the key specified in the database or "
                      "journal file header block\n(key ID = %.*s).\n",
                      rq.key_id_len, (const char*)rq.key_id);
    return -1;
  }
  if (count == 0) {
    keyfile_set_error(error, false,
                      "The output keyfile does not contain any keys suitable for encrypting the "
                      "database or journal file.\n");
    return -1;
  }
  return rq.choose ? rq.choose(table, count) : -1;
}

int recover_v2(keyfile_items& items, const keyfile_request& rq, keyfile_result* out,
               keyfile_error* error) {
  Secrets s;
  int count = 0;
  if (!v2_scan(items, rq, &s, &count, error)) return 0;
  const int chosen = v2_choose(rq, s.table, count, error);
  if (chosen < 0) return 0;
  const keyfile_candidate& c = s.table[chosen];

  derive_kek(rq.pass, s.admin, s.kek);
  if (!AES_key_unwrap(s.admin.wrapped, s.admin.wrapped_len, s.kek, s.admin.kek_len, s.master,
                      &s.master_len) ||
      !AES_key_unwrap(c.wrapped, c.wrapped_len, s.master, s.master_len, out->key, &out->key_len))
    return keyfile_set_error(error, false, "Key decrypt failure.  Possible incorrect password.\n");
  std::memcpy(out->id, c.id, (size_t)c.id_len);
  out->id_len = c.id_len;
  return 1;
}

}  // namespace

int keyfile_set_error(keyfile_error* error, bool fatal, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error->message = text;
  error->fatal = fatal;
  return 0;
}

int keyfile_recover_key(const keyfile_request& request, keyfile_result* result,
                        keyfile_error* error) {
  keyfile_request rq = request;
  if (rq.key_id_len < 0 || rq.key_id_len > MAX_KEY_ID_LEN || (rq.key_id_len > 0 && !rq.key_id))
    return keyfile_set_error(error, false, "Illegal database encryption key ID length: %d\n",
                             rq.key_id_len);
  if (!rq.key_id) rq.key_id = (const unsigned char*)"";  // no ID: printed as empty
  keyfile_bytes bytes;
  const int loaded = bytes.load(rq.keyfile, error);
  if (loaded < 0) return 0;
  if (loaded == 0) return keyfile_set_error(error, false, "Error opening keyfile.\n");

  keyfile_items items(bytes.data(), bytes.size());
  unsigned char version[kCapText + 1];
  const int len = items.get_item(version, kCapText);
  if (items.failed()) return item_failure(items, error);
  if (len == 3 && std::memcmp(version, "1.0", 3) == 0) return recover_v1(items, rq, result, error);
  if (len == 3 && std::memcmp(version, "2.0", 3) == 0) return recover_v2(items, rq, result, error);
  return keyfile_set_error(error, false, "Illegal keyfile version:  %.*s\n", len,
                           (const char*)version);
}
