#include "settings.h"

int interactive = 1;
const char* inkeyfile = nullptr;
const char* inuser = nullptr;
const char* inpass = nullptr;
const char* outkeyfile = nullptr;
const char* outuser = nullptr;
const char* outpass = nullptr;
const char* dbfile = nullptr;
const char* dbfilelist = nullptr;
const char* jrnfile = nullptr;
const char* jrnfilelist = nullptr;

keyfile_keys keys;

int obtain_key(int key_id_len, const unsigned char* key_id, int direction) {
  keyfile_options options{interactive, inkeyfile, inuser, inpass, outkeyfile, outuser, outpass};
  return get_key_from_keyfile(key_id_len, key_id, direction, &options, &keys);
}
