// Process-wide settings of one blockseal run and the keys it has recovered.
// They are fixed once the command line is read; the database and journal
// procedures read them, and key recovery fills `keys`.
#pragma once

#include "keyfile.h"

// 1 in interactive mode (one file named, every choice asked), 0 when the
// run is driven by options.
extern int interactive;

// Option values; each is null when the option was not given.
extern const char* inkeyfile;
extern const char* inuser;
extern const char* inpass;
extern const char* outkeyfile;
extern const char* outuser;
extern const char* outpass;
extern const char* dbfile;
extern const char* dbfilelist;
extern const char* jrnfile;
extern const char* jrnfilelist;

// Input key (decrypts) and output key (encrypts) of the file in hand.
extern keyfile_keys keys;

// Recovers a key through the keyfile dialogue with the settings above.
// Direction 0: the input key for `key_id`; direction 1: an output key that
// differs from `key_id` (length 0 for a file that is not encrypted).
// Returns 1 on success, 0 after the dialogue printed why it failed.
int obtain_key(int key_id_len, const unsigned char* key_id, int direction);

// Longest names accepted from a list file.
inline constexpr int kMaxDbListName = 511;
inline constexpr int kMaxJrnListName = 239;
