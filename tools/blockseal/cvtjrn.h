// Encryption, decryption and re-encryption of journal files in place.
#pragma once

#include <cstdint>

#include "keyfile.h"
#include "settings.h"

// Encrypts length / 2048 whole 2048-byte sub-blocks from `input` to
// `output` with the output key of `keys`, numbering them from offset / 2048 (`offset`
// is the file offset of input[0], modulo 2^32). A length below 2048 does
// nothing. Returns 1, or 0 after "Error encrypting subblock %u".
int jrnencbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length);

// Decrypts length / size whole sub-blocks of `size` bytes with the input
// key of `keys`, numbering them from offset / size. `size` must be usable (see
// subblock_size_usable). Returns 1, or 0 after "Error decrypting subblock %u".
int jrndecbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length, uint32_t size);

// Processes the journal named by the run's `jrnfile`, or every name of its
// `jrnfilelist`.
// Returns the exit status the program ends with, or -1 in interactive mode
// when the file is not a journal (it is then handed to the database
// procedure).
int cvtjrn(blockseal_run& run);
