// Database key recovery from keyfiles.
//
// A keyfile is a sequence of items (2-byte little-endian length, then the
// data). Version "1.0" holds one wrapped database key and administrator
// entries; version "2.0" holds KEY records (database keys wrapped under a
// master key) and ADM records (the master key wrapped under a key derived
// from an administrator's password). An administrator name and password
// unlock a key; the recovered key is turned into AES schedules.
//
// Dialogue: prompts ("Keyfile: ", "Username: ", "Password: ", "Select key: ")
// go to standard error; the notices that name the keyfile in use, repeat the
// user name or list candidate keys go to standard output. Lines and answers
// are read from standard input through stdio's `stdin` (callers that also
// read answers must use stdio too, so that no buffered input is lost),
// except the password, which is read straight from the descriptor so that
// no copy of it stays in a stdio buffer. The password is read with terminal
// echo off; the terminal settings are restored exactly afterwards. End of
// input at a prompt ends the dialogue with result 0.
//
// Failures are not printed here: they are returned in a keyfile_error for
// the program to print.
#ifndef ZAN_KERNEL_COMMON_KEYFILE_H_
#define ZAN_KERNEL_COMMON_KEYFILE_H_

#include <string>

#include "aes.h"

// Longest database key ID.
#define MAX_KEY_ID_LEN 63
// Size of the keyfile name, user name and password buffers; values read or
// given on the command line hold at most KEYFILE_PROMPT_LEN - 1 characters.
#define KEYFILE_PROMPT_LEN 512
// Slots of the candidate key table of a version 2.0 keyfile.
#define KEYFILE_MAX_CANDIDATES 4

// Why a recovery failed: the message to print on standard error (empty when
// the dialogue simply ended: end of input, or no key chosen), and whether
// the keyfile is malformed beyond use (an item too long or cut short), in
// which case the program ends with status 1 at once.
struct keyfile_error {
  std::string message;
  bool fatal = false;
};

// blockseal's option values (each null when the option was not given) and
// its mode. Values longer than KEYFILE_PROMPT_LEN - 1 bytes are refused.
struct keyfile_options {
  int interactive;  // 1: always prompt for keyfile, user and password
  const char* inkeyfile;
  const char* inuser;
  const char* inpass;
  const char* outkeyfile;
  const char* outuser;
  const char* outpass;
};

// What blockseal keeps of the recovered keys. Only a successful call writes
// into it: direction 0 sets the input key ID and both input schedules,
// direction 1 the output key ID and both output schedules. The
// other direction's fields are left alone.
struct keyfile_keys {
  unsigned char in_enc_key_id[MAX_KEY_ID_LEN];
  int in_enc_key_id_len;
  unsigned char out_enc_key_id[MAX_KEY_ID_LEN];
  int out_enc_key_id_len;
  aes_enc_schedule dec_ectx;  // input key, encrypts the per-block IVs
  aes_dec_schedule dec_dctx;  // input key, decrypts blocks
  aes_enc_schedule enc_ectx;  // output key
  aes_dec_schedule enc_dctx;  // output key, decrypts blocks already under it
};

// Wipes every key and ID held in `keys`.
void keyfile_keys_wipe(keyfile_keys* keys);

// blockseal's form. Direction 0 recovers the input key: `key_id` (of
// `key_id_len` bytes) is the ID from the file's header and must be found.
// Direction 1 recovers the output key: `key_id` is the file's current key ID
// (length 0, key_id may be null, for a file that is not encrypted) and the
// chosen key must differ from it. The keyfile, user and password come from
// `options` for that direction or from prompts (see the file comment).
// Returns 1 when the key was unwrapped and its schedules stored in `keys`,
// 0 with the reason in `error`.
int get_key_from_keyfile(int key_id_len, const unsigned char* key_id, int direction,
                         const keyfile_options* options, keyfile_keys* keys, keyfile_error* error);

// orderflip's form: always the input key (direction 0), always prompting for
// keyfile, user name and password. On success builds both schedules into
// `ectx` and `dctx` and returns 1; otherwise returns 0 with the reason in
// `error`, leaving them untouched.
int get_key_from_keyfile(int key_id_len, const unsigned char* key_id, aes_enc_schedule* ectx,
                         aes_dec_schedule* dctx, keyfile_error* error);

// Builds the encryption schedule of `key` (16, 24 or 32 bytes) into `enc`
// and, when `dec` is not null, the decryption schedule into `dec`. The
// schedules are built aside and stored only when all succeed. Returns 0, or
// -1 (nothing stored) for an unusable key length.
int build_key_schedules(const unsigned char* key, int key_len, aes_enc_schedule* enc,
                        aes_dec_schedule* dec);

#endif  // ZAN_KERNEL_COMMON_KEYFILE_H_
