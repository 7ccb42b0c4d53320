/*
 * Turns the outcome of the keyfile dialogue into one of three results, leaving recovered keys in
 * the run record, and clears those keys and the password copies on request.
 */
#include "settings.h"

#include <string.h>

#include <cstdio>

key_result obtain_key(blockseal_run& run, int key_id_len, const unsigned char* key_id,
                      int direction) {
  const settings& o = run.opts;
  const keyfile_options options{o.interactive, o.inkeyfile, o.inuser, o.inpass,
                                o.outkeyfile,  o.outuser,   o.outpass};
  keyfile_error error;
  if (get_key_from_keyfile(key_id_len, key_id, direction, &options, &run.keys, &error))
    return KEY_OK;
  // Buffered standard output goes out first, so the reason follows it.
  std::fflush(stdout);
  std::fputs(error.message.c_str(), stderr);
  return error.fatal ? KEY_FATAL : KEY_FAILED;
}

void wipe_secrets(blockseal_run& run) {
  keyfile_keys_wipe(&run.keys);
  explicit_bzero(run.inpass_copy, sizeof run.inpass_copy);
  explicit_bzero(run.outpass_copy, sizeof run.outpass_copy);
}
