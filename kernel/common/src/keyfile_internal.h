// Pieces of key recovery shared by the blockseal and orderflip forms.
// Internal to the library.
#ifndef ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_
#define ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_

#include "keyfile.h"

// The two callers differ in a few message texts.
enum keyfile_form { KEYFILE_FORM_BLOCKSEAL = 0, KEYFILE_FORM_ORDERFLIP = 1 };

// Longest database key (AES-256) and its wrapped form.
#define KEYFILE_MAX_KEY_LEN 32
#define KEYFILE_WRAPPED_CAP 40

// Results of line reads at a prompt.
#define KEYFILE_LINE_OK 1
#define KEYFILE_LINE_EOF 0        // end of input before a line
#define KEYFILE_LINE_TOO_LONG -1  // the line had more than KEYFILE_PROMPT_LEN - 1 characters

// Writes `prompt` to standard error (after flushing standard output) and
// reads one line from stdin into buf (KEYFILE_PROMPT_LEN bytes), without its
// newline. A too-long line is read to its end and dropped.
int keyfile_read_line(const char* prompt, char* buf);

// Same for the password, with terminal echo off while it is typed (when
// standard input is a terminal); the terminal settings are restored exactly
// and a newline is written to standard error afterwards.
int keyfile_read_password(const char* prompt, char* buf);

// Asks for one value: keyfile_read_password when `password`, else
// keyfile_read_line. A too-long line is reported as "<what> is too long (at
// most 511 characters).\n". Returns 1 with the value in buf, or 0 when the
// dialogue ends there.
int keyfile_ask(const char* prompt, const char* what, char* buf, int password);

// The three values of the dialogue and the recovered key, wiped when they go
// out of scope.
struct keyfile_values {
  char keyfile[KEYFILE_PROMPT_LEN];
  char user[KEYFILE_PROMPT_LEN];
  char pass[KEYFILE_PROMPT_LEN];
  unsigned char key[KEYFILE_MAX_KEY_LEN + 8];
  ~keyfile_values();
};

// Reads one answer character from stdin and drops the rest of its line.
// Returns the character, or EOF.
int keyfile_read_answer(void);

// Opens and reads the keyfile, chooses the key, derives the key-encryption
// key and unwraps the database key into key (KEYFILE_MAX_KEY_LEN bytes), its
// ID into id (MAX_KEY_ID_LEN bytes). Prints each failure's message. Returns
// 1 or 0.
int keyfile_recover_key(int form, int direction, int key_id_len, const unsigned char* key_id,
                        const char* keyfile, const char* user, const char* pass, unsigned char* key,
                        int* key_len, unsigned char* id, int* id_len);

#endif  // ZAN_KERNEL_COMMON_KEYFILE_INTERNAL_H_
