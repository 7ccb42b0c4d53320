// Keyfile reading and database key recovery (both tools' common part) and
// blockseal's form of get_key_from_keyfile.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aeskeywrap.h"
#include "keyfile_internal.h"
#include "pbkdf2.h"

namespace {

// Item capacities by role.
constexpr int kCapText = 512;
// The buffers for these items hold one byte more than the capacity passed to get_item.
constexpr int kCapKeyId = MAX_KEY_ID_LEN;
constexpr int kCapDescription = 256;
constexpr int kCapWrapped = KEYFILE_WRAPPED_CAP;

// Reads up to len bytes, retrying short reads. Returns the count read (less
// than len only at end of file) or -1 on an error.
ssize_t read_full(int fd, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = read(fd, buf + done, len - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += (size_t)r;
  }
  return (ssize_t)done;
}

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
    // Clamping at 2147483648 in every round keeps v * 10 + 9 far inside long long however many
    // digits follow, and still leaves room for the magnitude of INT_MIN.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  // A clamped value of 2147483648 becomes INT_MIN here and INT_MAX on the next line; anything
  // smaller fits an int with either sign.
  if (negative) return v > (long long)INT_MAX ? INT_MIN : (int)-v;
  return v > INT_MAX ? INT_MAX : (int)v;
}

// Two empty values count as equal, and memcmp is not called for them.
bool same_bytes(const unsigned char* a, int alen, const unsigned char* b, int blen) {
  return alen == blen && (alen == 0 || std::memcmp(a, b, (size_t)alen) == 0);
}

// Administrator names match when they have the same length and are equal
// ignoring ASCII letter case.
bool same_user(const unsigned char* item, int len, const char* user) {
  // The length test also keeps user[i] inside the string in the loop below. An item with a NUL
  // inside never matches, since user has none before its end.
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

// Takes the descriptor by reference and sets it to -1, so a second call does nothing. The recover
// functions close early on their way to the unwrap, and keyfile_recover_key closes again for the
// paths that returned sooner.
void close_keyfile(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// These are the AES key sizes. The check also bounds kek_len to the 32 bytes of Secrets::kek, so
// it must pass before derive_kek runs.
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

// Reads the five items in file order: user, iterations, salt, KEK length, wrapped key. Entries of
// other administrators must be read in full too, because the next entry is found only by reading
// past this one. At end of file each item comes back empty, so the lengths and numbers are 0.
void read_admin(int fd, Admin* a) {
  unsigned char num[kCapText + 1];
  a->user_len = get_item(fd, a->user, kCapText);
  int n = get_item(fd, num, kCapText);
  a->iterations = parse_number(num, n);
  a->salt_len = get_item(fd, a->salt, kCapText);
  n = get_item(fd, num, kCapText);
  a->kek_len = parse_number(num, n);
  a->wrapped_len = get_item(fd, a->wrapped, kCapWrapped);
}

// One slot of the candidate key table.
struct Candidate {
  unsigned char id[kCapKeyId + 1];
  int id_len;
  unsigned char description[kCapDescription + 1];
  int description_len;
  unsigned char wrapped[kCapWrapped + 1];
  int wrapped_len;
};

// The secrets of one recovery, wiped on every way out.
struct Secrets {
  // Filled by read_admin once per entry; after the search loop ends with a match it holds the
  // entry of the requested user.
  Admin admin;
  Candidate table[KEYFILE_MAX_CANDIDATES];
  Candidate spare;  // a KEY record read while the table is full
  unsigned char kek[32];
  unsigned char master[kCapWrapped];
  // Set by the first unwrap of the version 2.0 path and passed as the key length of the second.
  int master_len;
  // explicit_bzero is used because the compiler may drop a plain memset of an object that is about
  // to go away.
  ~Secrets() { explicit_bzero(this, sizeof *this); }
};

// Derives the key-encryption key of an administrator from the password.
void derive_kek(const char* pass, const Admin& a, unsigned char* kek) {
  // Writes a.kek_len bytes to kek. The password is taken up to its terminating NUL, while the salt
  // goes by its stored length and may hold any bytes.
  pbkdf2i((const unsigned char*)pass, (int)std::strlen(pass), a.iterations, a.salt, a.salt_len, kek,
          a.kek_len);
}

// Version 1.0 path: after the version come the key ID, the algorithm and then administrator
// entries up to an empty user name. The ID is checked first, so a keyfile for the wrong key is
// refused before any password work. The password-derived key unwraps the database key directly,
// and id and id_len are written only on success.
int recover_v1(int form, int direction, int& fd, int key_id_len, const unsigned char* key_id,
               const char* user, const char* pass, unsigned char* key, int* key_len,
               unsigned char* id, int* id_len) {
  unsigned char file_id[kCapKeyId + 1];
  int file_id_len = get_item(fd, file_id, kCapKeyId);
  // get_item already ends the program for an item above 63 bytes, so what arrives here as illegal
  // is an empty or absent ID, with length 0.
  if (file_id_len < 1 || file_id_len > MAX_KEY_ID_LEN) {
    std::fprintf(stderr, "Illegal database encryption key ID length: %d\n", file_id_len);
    return 0;
  }
  // file_id_len is at least 1 here, so a file that is not encrypted, with key_id_len 0, never
  // matches and any key may serve as its output key.
  const bool same = same_bytes(file_id, file_id_len, key_id, key_id_len);
  if (direction == 0 && !same) {
    if (form == KEYFILE_FORM_ORDERFLIP)
      std::fprintf(stderr,
                   "The decryption key in the keyfile\n(key ID = %.*s)\ndoes not match that "
                   "specified in the database header block\n(key ID = %.*s).\n",
                   file_id_len, (const char*)file_id, key_id_len, (const char*)key_id);
    else
      std::fprintf(stderr,
                   "The decryption key in the keyfile\n(key ID = %.*s)\ndoes not match that "
                   "specified in the database or journal file header block\n(key ID = %.*s).\n",
                   file_id_len, (const char*)file_id, key_id_len, (const char*)key_id);
    return 0;
  }
  if (direction == 1 && same) {
    std::fprintf(stderr,
                 "The re-encryption key in the keyfile\n(key ID = %.*s)\nmatches that already "
                 "specified in the database or journal file header block\n(key ID = %.*s).\n",
                 file_id_len, (const char*)file_id, key_id_len, (const char*)key_id);
    return 0;
  }
  unsigned char num[kCapText + 1];
  int n = get_item(fd, num, kCapText);
  int algorithm = parse_number(num, n);
  if (algorithm != 1) {
    std::fprintf(stderr, "Illegal database encryption algorithm: %d", algorithm);
    return 0;
  }
  // Declared ahead of the loop so that each return below runs the wiping destructor.
  Secrets s;
  for (;;) {
    read_admin(fd, &s.admin);
    if (s.admin.user_len == 0) {
      std::fprintf(stderr, "Key material for \"%s\" not found in keyfile.\n", user);
      return 0;
    }
    // Tested before the name, so a bad length in any entry ahead of the user's own also refuses
    // the keyfile.
    if (!valid_kek_len(s.admin.kek_len)) {
      std::fprintf(stderr, "Illegal key encryption key length: %d\n", s.admin.kek_len);
      return 0;
    }
    if (same_user(s.admin.user, s.admin.user_len, user)) break;
  }
  // Nothing more is read from the keyfile, so it is not held open during the key derivation.
  close_keyfile(fd);
  derive_kek(pass, s.admin, s.kek);
  // Key wrapping carries an integrity check, so a wrong password shows up as a failed unwrap
  // rather than as a wrong key.
  if (!AES_key_unwrap(s.admin.wrapped, s.admin.wrapped_len, s.kek, s.admin.kek_len, key, key_len)) {
    std::fputs(form == KEYFILE_FORM_ORDERFLIP
                   ? "Key decrypt failure.  Possible incorrect password\n"
                   : "Password incorrect.\n",
               stderr);
    return 0;
  }
  std::memcpy(id, file_id, (size_t)file_id_len);
  *id_len = file_id_len;
  return 1;
}

// Lists the candidates and asks for one. Returns its index, or -1.
int select_candidate(const Candidate* table, int count) {
  std::puts(
      "The output keyfile contains multiple keys suitable for encrypting the database or "
      "journal file.");
  std::puts("\n   Key Id                                Description");
  for (int i = 0; i < count; ++i)
    std::printf("%d) %.*s  %.*s\n", i + 1, table[i].id_len, (const char*)table[i].id,
                table[i].description_len, (const char*)table[i].description);
  // The list goes to standard output and the prompt to standard error; flushing in between keeps
  // the list ahead of the question.
  std::fflush(stdout);
  std::fputs("Select key: ", stderr);
  std::fflush(stderr);
  int c = keyfile_read_answer();
  // One digit is enough because the table has 4 slots. With count 3, '3' gives index 2 and '4'
  // gives -1; an answer of "12" is taken as '1', since just the first character of the line is
  // returned.
  if (c == EOF || c == '\n' || c < '1' || c > '0' + count) return -1;
  return c - '1';
}

// Version 2.0 path: reads tagged records, gathering KEY records that suit the direction, until the
// ADM record of the user appears. The search stops there, so only KEY records ahead of that ADM
// record become candidates. One candidate is then settled on and its key unwrapped in two steps.
int recover_v2(int direction, int& fd, int key_id_len, const unsigned char* key_id,
               const char* user, const char* pass, unsigned char* key, int* key_len,
               unsigned char* id, int* id_len) {
  Secrets s;
  int count = 0;
  unsigned char tag[kCapText + 1];
  for (;;) {
    int tag_len = get_item(fd, tag, kCapText);
    if (tag_len == 0) {
      std::fprintf(stderr, "Key material for \"%s\" not found in keyfile.\n", user);
      return 0;
    }
    if (is_tag(tag, tag_len, "KEY")) {
      // The record is read straight into the next free slot and stays only if count is raised
      // below; otherwise the next KEY record overwrites it. With the table full, the spare slot
      // lets an unsuitable record still be read and passed over.
      Candidate* slot = count < KEYFILE_MAX_CANDIDATES ? &s.table[count] : &s.spare;
      unsigned char num[kCapText + 1], reserved[kCapText + 1];
      slot->id_len = get_item(fd, slot->id, kCapKeyId);
      int n = get_item(fd, num, kCapText);
      int algorithm = parse_number(num, n);
      slot->description_len = get_item(fd, slot->description, kCapDescription);
      // The value is not used, but the item must be consumed or the wrapped key would be read from
      // the wrong place.
      get_item(fd, reserved, kCapText);
      slot->wrapped_len = get_item(fd, slot->wrapped, kCapWrapped);
      if (algorithm != 1) {
        std::fprintf(stderr, "Illegal database encryption algorithm: %d", algorithm);
        return 0;
      }
      // A key without an ID could never be found again from a file header.
      if (slot->id_len == 0) {
        std::fprintf(stderr, "Illegal database encryption key ID length: %d\n", slot->id_len);
        return 0;
      }
      const bool same = same_bytes(slot->id, slot->id_len, key_id, key_id_len);
      // With header ID A and KEY records A, B and C, direction 0 keeps A alone, while direction 1
      // keeps B and C and so leads to the question which one to use.
      if (direction == 0 ? same : !same) {
        // The table has room for every candidate that can be offered; a
        // keyfile with more refuses rather than losing one silently.
        if (count == KEYFILE_MAX_CANDIDATES) {
          std::fprintf(stderr, "Illegal keyfile record:  %.*s\n", tag_len, (const char*)tag);
          return 0;
        }
        ++count;
      }
      continue;
    }
    if (is_tag(tag, tag_len, "ADM")) {
      read_admin(fd, &s.admin);
      if (!valid_kek_len(s.admin.kek_len)) {
        std::fprintf(stderr, "Illegal key encryption key length: %d\n", s.admin.kek_len);
        return 0;
      }
      if (same_user(s.admin.user, s.admin.user_len, user)) break;
      continue;
    }
    std::fprintf(stderr, "Illegal keyfile record:  %.*s\n", tag_len, (const char*)tag);
    return 0;
  }
  close_keyfile(fd);

  int chosen;
  // A single candidate is taken without asking. For direction 0 any other count ends in the next
  // branch, whether no record matched or several carry the same ID.
  if (count == 1) {
    chosen = 0;
  } else if (direction == 0) {
    std::fprintf(stderr,
                 "The input keyfile does not contain the key specified in the database or "
                 "journal file header block\n(key ID = %.*s).\n",
                 key_id_len, (const char*)key_id);
    return 0;
  } else if (count == 0) {
    std::fputs(
        "The output keyfile does not contain any keys suitable for encrypting the database or "
        "journal file.\n",
        stderr);
    return 0;
  } else {
    chosen = select_candidate(s.table, count);
    // No message here: leaving the question without a valid choice simply ends the dialogue.
    if (chosen < 0) return 0;
  }
  const Candidate& c = s.table[chosen];

  derive_kek(pass, s.admin, s.kek);
  // The password-derived key opens the master key, and the master key opens the chosen database
  // key. The || makes the second unwrap wait for the first, so it never runs with an unset master
  // key or length.
  if (!AES_key_unwrap(s.admin.wrapped, s.admin.wrapped_len, s.kek, s.admin.kek_len, s.master,
                      &s.master_len) ||
      !AES_key_unwrap(c.wrapped, c.wrapped_len, s.master, s.master_len, key, key_len)) {
    std::fputs("Key decrypt failure.  Possible incorrect password.\n", stderr);
    return 0;
  }
  std::memcpy(id, c.id, (size_t)c.id_len);
  *id_len = c.id_len;
  return 1;
}

}  // namespace

// Reads one item: a two-byte length, low byte first, then the data. A result of 0 stands for an
// empty item, end of file or a failed header read alike, and callers treat it as the end of a
// list. An item that is too long or cut short ends the program instead of returning.
int get_item(int fd, unsigned char* buf, int capacity) {
  // Leaves an empty string for the callers when the result is 0.
  if (capacity > 0) buf[0] = '\0';
  unsigned char header[2];
  if (read_full(fd, header, 2) != 2) return 0;
  // Bytes 03 00 give 3 and 00 02 give 512; the largest possible length is 65535.
  const int len = header[0] | header[1] << 8;
  if (len == 0) return 0;
  if (len > capacity) {
    std::fflush(stdout);
    std::fprintf(stderr, "Illegal keyfile item length: %d\n", len);
    std::exit(1);
  }
  ssize_t got = read_full(fd, buf, (size_t)len);
  if (got != len) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error reading keyfile item:  %s\n",
                 got < 0 ? std::strerror(errno) : "unexpected end of file");
    std::exit(1);
  }
  // An item that fills the capacity exactly gets no terminator, so callers must go by the returned
  // length and not by a NUL.
  if (len < capacity) buf[len] = '\0';
  return len;
}

// Opens the keyfile, reads the version item and hands the descriptor, now just past it, to the
// matching recover function. The form changes only the wording of messages. key must have room for
// the unwrapped key and id for MAX_KEY_ID_LEN bytes.
int keyfile_recover_key(int form, int direction, int key_id_len, const unsigned char* key_id,
                        const char* keyfile, const char* user, const char* pass, unsigned char* key,
                        int* key_len, unsigned char* id, int* id_len) {
  if (key_id_len < 0 || key_id_len > MAX_KEY_ID_LEN || (key_id_len > 0 && !key_id)) {
    std::fprintf(stderr, "Illegal database encryption key ID length: %d\n", key_id_len);
    return 0;
  }
  if (!key_id) key_id = (const unsigned char*)"";  // no ID: printed as empty
  int fd = keyfile ? open(keyfile, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    std::fputs("Error opening keyfile.\n", stderr);
    return 0;
  }
  unsigned char version[kCapText + 1];
  int len = get_item(fd, version, kCapText);
  int ok = 0;
  // The length must be exactly 3, so unlike a record tag a version with a trailing NUL is refused.
  if (len == 3 && std::memcmp(version, "1.0", 3) == 0) {
    ok = recover_v1(form, direction, fd, key_id_len, key_id, user, pass, key, key_len, id, id_len);
  } else if (len == 3 && std::memcmp(version, "2.0", 3) == 0) {
    ok = recover_v2(direction, fd, key_id_len, key_id, user, pass, key, key_len, id, id_len);
  } else {
    std::fprintf(stderr, "Illegal keyfile version:  %.*s\n", len, (const char*)version);
  }
  close_keyfile(fd);
  return ok;
}

namespace {

// Copies an option value into a prompt buffer, refusing values that do not
// fit rather than cutting them.
bool take_option(const char* value, const char* what, char* buf) {
  size_t len = std::strlen(value);
  // The limit leaves room for the terminator: 511 characters are copied as 512 bytes, and 512
  // characters are refused.
  if (len > KEYFILE_PROMPT_LEN - 1) {
    std::fprintf(stderr, "%s is too long (at most %d characters).\n", what, KEYFILE_PROMPT_LEN - 1);
    return false;
  }
  std::memcpy(buf, value, len + 1);
  return true;
}

}  // namespace

// Collects keyfile name, user and password, recovers the key, then builds its schedules. Each step
// returns 0 on failure before anything in keys is touched, so earlier contents survive a failed
// call.
int get_key_from_keyfile(int key_id_len, const unsigned char* key_id, int direction,
                         const keyfile_options* options, keyfile_keys* keys) {
  if (direction != 0 && direction != 1) return 0;
  // Null options mean interactive mode. In that mode the option values are ignored even when
  // given.
  const keyfile_options none = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!options) options = &none;
  const bool interactive = options->interactive != 0;
  const char* opt_keyfile = direction == 0 ? options->inkeyfile : options->outkeyfile;
  const char* opt_user = direction == 0 ? options->inuser : options->outuser;
  const char* opt_pass = direction == 0 ? options->inpass : options->outpass;
  keyfile_values p;

  if (interactive) {
    if (!keyfile_ask("Keyfile: ", "Keyfile name", p.keyfile, 0)) return 0;
  } else {
    if (!opt_keyfile) {
      std::fputs("Error opening keyfile.\n", stderr);
      return 0;
    }
    if (!take_option(opt_keyfile, "Keyfile name", p.keyfile)) return 0;
    // Printed only when a prompt will follow, to tell the user which keyfile the question is
    // about.
    if (!opt_user || !opt_pass) {
      std::printf(direction == 0 ? "Using input keyfile %s\n" : "Using output keyfile %s\n",
                  p.keyfile);
    }
  }

  const bool user_from_option = !interactive && opt_user;
  if (user_from_option) {
    if (!take_option(opt_user, "Username", p.user)) return 0;
  } else if (!keyfile_ask("Username: ", "Username", p.user, 0)) {
    return 0;
  }
  // Checked for both sources, since an empty option value and an empty line at the prompt arrive
  // here alike.
  if (p.user[0] == '\0') {
    std::fputs("Username is required.\n", stderr);
    return 0;
  }

  if (!interactive && opt_pass) {
    if (!take_option(opt_pass, "Password", p.pass)) return 0;
  } else {
    // The name was not typed in this case, so it is shown before its password is asked for.
    if (user_from_option) std::printf("Username: %s\n", p.user);
    if (!keyfile_ask("Password: ", "Password", p.pass, 1)) return 0;
  }

  int key_len = 0, id_len = 0;
  // Holds up to 63 bytes without a terminator; id_len alone says how many are valid.
  unsigned char id[MAX_KEY_ID_LEN];
  if (!keyfile_recover_key(KEYFILE_FORM_BLOCKSEAL, direction, key_id_len, key_id, p.keyfile, p.user,
                           p.pass, p.key, &key_len, id, &id_len))
    return 0;

  // Schedules are built aside and stored only when all of them succeed.
  if (direction == 1) {
    aes_enc_schedule enc;
    if (aes_encrypt_key(p.key, key_len, &enc) != 0) {
      std::fputs("Error initializing encryption key schedule.\n", stderr);
      return 0;
    }
    keys->enc_ectx = enc;
    std::memcpy(keys->out_enc_key_id, id, (size_t)id_len);
    keys->out_enc_key_id_len = id_len;
    explicit_bzero(&enc, sizeof enc);
  } else {
    aes_enc_schedule enc;
    aes_dec_schedule dec;
    // Both schedules must succeed before either is stored, so the input side of keys never mixes
    // an old key with a new one.
    if (aes_encrypt_key(p.key, key_len, &enc) != 0 || aes_decrypt_key(p.key, key_len, &dec) != 0) {
      std::fputs("Error initializing decryption key schedules.\n", stderr);
      return 0;
    }
    keys->dec_ectx = enc;
    keys->dec_dctx = dec;
    std::memcpy(keys->in_enc_key_id, id, (size_t)id_len);
    keys->in_enc_key_id_len = id_len;
    explicit_bzero(&enc, sizeof enc);
    explicit_bzero(&dec, sizeof dec);
  }
  return 1;
}
