// Keyfile reader and key recovery (work in progress).
#include "keyfile.h"

int get_item(int, unsigned char* buf, int) {
  buf[0] = 0;
  return 0;
}

int get_key_from_keyfile(int, const unsigned char*, int, const keyfile_options*, keyfile_keys*) {
  return 0;
}
