#include "settings.h"

#include <cstdio>

key_result obtain_key(blockseal_run& run, int key_id_len, const unsigned char* key_id,
                      int direction) {
  const settings& o = run.opts;
  const keyfile_options options{o.interactive, o.inkeyfile, o.inuser, o.inpass,
                                o.outkeyfile,  o.outuser,   o.outpass};
  keyfile_error error;
  if (get_key_from_keyfile(key_id_len, key_id, direction, &options, &run.keys, &error))
    return KEY_OK;
  std::fflush(stdout);
  std::fputs(error.message.c_str(), stderr);
  return error.fatal ? KEY_FATAL : KEY_FAILED;
}
