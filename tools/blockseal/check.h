// The read-only check of one database or journal file (-check): tells
// whether the file is unencrypted, encrypted under the key its label or
// header names, or mixed, by ranges of blocks (journal sub-blocks). It opens
// the file read-only, writes nothing and never creates or removes the lock
// file.
#pragma once

#include "settings.h"

// Checks the file named by the run's `check` setting, with the input key
// options for an encrypted file. Returns the exit status: 0 when the file
// is whole (every judged block in the state its label or header names), 1
// otherwise or after an error.
int check_file(blockseal_run& run);
