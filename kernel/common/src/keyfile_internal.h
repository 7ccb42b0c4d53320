// Pieces of key recovery shared by the item reader, the recovery and the
// dialogue. Internal to the library.
#ifndef ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_
#define ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_

#include "keyfile.h"

// The two callers differ in a few message texts.
enum keyfile_form { KEYFILE_FORM_BLOCKSEAL = 0, KEYFILE_FORM_ORDERFLIP = 1 };

// Longest database key (AES-256) and its wrapped form.
#define KEYFILE_MAX_KEY_LEN 32
#define KEYFILE_WRAPPED_CAP 40
#define KEYFILE_DESCRIPTION_CAP 256

// Sets `error` to the formatted message and returns 0.
int keyfile_set_error(keyfile_error* error, bool fatal, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One slot of the candidate key table of a version 2.0 keyfile.
struct keyfile_candidate {
  unsigned char id[MAX_KEY_ID_LEN + 1];
  int id_len;
  unsigned char description[KEYFILE_DESCRIPTION_CAP + 1];
  int description_len;
  unsigned char wrapped[KEYFILE_WRAPPED_CAP + 1];
  int wrapped_len;
};

// Asks the user to choose among `count` (2 .. KEYFILE_MAX_CANDIDATES)
// candidate output keys. Returns the chosen index, or -1 for none.
typedef int (*keyfile_chooser)(const keyfile_candidate* table, int count);

// What one recovery needs and yields.
struct keyfile_request {
  int form;       // keyfile_form
  int direction;  // 0 input key, 1 output key
  int key_id_len;
  const unsigned char* key_id;
  const char* keyfile;
  const char* user;
  const char* pass;
  keyfile_chooser choose;
};

struct keyfile_result {
  unsigned char key[KEYFILE_MAX_KEY_LEN + 8];
  int key_len;
  unsigned char id[MAX_KEY_ID_LEN];
  int id_len;
};

// Reads the keyfile, chooses the key, derives the key-encryption key and
// unwraps the database key into `result`. Returns 1, or 0 with the reason
// in `error`.
int keyfile_recover_key(const keyfile_request& request, keyfile_result* result,
                        keyfile_error* error);

// Reads one answer character from stdin and drops the rest of its line.
// Returns the character, or EOF.
int keyfile_read_answer(void);

#endif  // ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_
