// orderflip's form of key recovery and its key state.
#include "keyfile.h"

aes_enc_schedule db_enc_ectx;
aes_dec_schedule db_enc_dctx;
int db_enc_init = 0;

int get_key_from_keyfile(int, const unsigned char*) { return 0; }
