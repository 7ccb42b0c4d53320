// orderflip's form of key recovery: the input key only, every value asked
// for at the terminal, and orderflip's own key state.
#include <string.h>

#include <cstdio>
#include <cstring>

#include "keyfile_internal.h"

// Answers from three prompts feed one recovery, and the recovered key is expanded into the two
// global schedules, with db_enc_init set to 1 last; a failed call leaves all three globals as they
// were.
aes_enc_schedule db_enc_ectx;
aes_dec_schedule db_enc_dctx;
int db_enc_init = 0;

int get_key_from_keyfile(int key_id_len, const unsigned char* key_id) {
  keyfile_values p;
  if (!keyfile_ask("Keyfile: ", "Keyfile name", p.keyfile, 0)) return 0;
  if (!keyfile_ask("Username: ", "Username", p.user, 0)) return 0;
  // keyfile_ask accepts an empty line as an answer, so a blank name has to be refused here, before
  // the password prompt.
  if (p.user[0] == '\0') {
    std::fputs("Username is required.\n", stderr);
    return 0;
  }
  if (!keyfile_ask("Password: ", "Password", p.pass, 1)) return 0;

  int key_len = 0, id_len = 0;
  unsigned char id[MAX_KEY_ID_LEN];
  if (!keyfile_recover_key(KEYFILE_FORM_ORDERFLIP, 0, key_id_len, key_id, p.keyfile, p.user, p.pass,
                           p.key, &key_len, id, &id_len))
    return 0;
  // Expanding into locals keeps a failure of the second schedule from leaving the globals with
  // halves of two different keys.
  aes_enc_schedule enc;
  aes_dec_schedule dec;
  if (aes_encrypt_key(p.key, key_len, &enc) != 0 || aes_decrypt_key(p.key, key_len, &dec) != 0) {
    std::fputs("Error initializing encryption key schedules.\n", stderr);
    return 0;
  }
  db_enc_ectx = enc;
  db_enc_dctx = dec;
  db_enc_init = 1;
  // An expanded schedule contains the key itself, so the stack copies are wiped too.
  explicit_bzero(&enc, sizeof enc);
  explicit_bzero(&dec, sizeof dec);
  return 1;
}
