// The state of one blockseal run: the settings from the command line, fixed
// once it is read, and the keys recovered for the file in hand. One record
// per run, passed to the database and journal procedures.
#pragma once

#include <string>

#include "keyfile.h"

// What the command line asks for. Pointers point into argv, except the
// passwords, which point into the run's private copies.
struct settings {
  // 1 in interactive mode (one file named, every choice asked), 0 when the
  // run is driven by options.
  int interactive = 1;
  // Option values; each is null when the option was not given. In
  // interactive mode dbfile and jrnfile both name the one file.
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
  // -check: the database or journal file to check, read-only.
  const char* check = nullptr;
  // -resume / -rollback: complete, or undo, the conversion an interrupted
  // run left a progress record for.
  int resume = 0;
  int rollback = 0;
};

struct blockseal_run {
  settings opts;
  // Input key (decrypts) and output key (encrypts) of the file in hand.
  keyfile_keys keys{};
  // Private copies of the passwords given as options (longer ones are
  // refused with the command line), wiped when the run ends.
  char inpass_copy[KEYFILE_PROMPT_LEN] = {};
  char outpass_copy[KEYFILE_PROMPT_LEN] = {};
  // Blocks per run (0: the procedures' own choice, and each run a whole
  // batch) and bytes per protected batch of the progress record; fixed when
  // the program is built. Each conversion thread holds two batches in
  // memory: at 4 MiB, two threads' batches stay in the processor's last
  // level cache between the read and the write, where 16 MiB ones went out
  // to memory and back (a quarter slower on a file in memory, and no faster
  // on disk). Batches are guarded by the prints of their sectors: a batch
  // costs a sync of the record, and the file is synced after every
  // `print_sync_bytes` written (and at the end).
  size_t run_blocks = 0;
  uint64_t batch_bytes = uint64_t{4} << 20;
  uint64_t print_sync_bytes = uint64_t{1} << 30;
};

// Wipes the keys and the password copies of `run`.
void wipe_secrets(blockseal_run& run);

enum key_result {
  KEY_OK,
  KEY_FAILED,  // the dialogue failed; its reason has been printed
  KEY_FATAL,   // the keyfile is malformed: the run ends with status 1
};

// Recovers a key through the keyfile dialogue with the run's settings.
// Direction 0: the input key for `key_id`; direction 1: an output key that
// differs from `key_id` (length 0 for a file that is not encrypted). Prints
// why it failed on standard error.
key_result obtain_key(blockseal_run& run, int key_id_len, const unsigned char* key_id,
                      int direction);

// Longest names accepted from a list file.
inline constexpr int kMaxDbListName = 511;
inline constexpr int kMaxJrnListName = 239;
