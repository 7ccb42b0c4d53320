// Encryption, decryption and re-encryption of one database file in place.
#pragma once

#include "settings.h"

// How one database ended.
enum db_outcome {
  DB_DONE,  // converted
  DB_SKIP,  // refused before anything was written: skipped in a list, else status 1
  DB_QUIT,  // the user chose Quit or declined: end with status 0
  DB_FAIL,  // end with status 1
};

// Examines database `name`, obtains the keys (from the options, or by asking
// in interactive mode), takes its lock file, rewrites the label and converts
// every block.
db_outcome cvtdb(blockseal_run& run, const char* name);
