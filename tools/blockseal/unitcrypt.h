// Encryption of one numbered unit (a database block or a journal sub-block):
// AES-CBC over the whole unit with the IV equal to the AES encryption, under
// the same key, of the unit number as 4 bytes big-endian followed by twelve
// zero bytes.
#pragma once

#include <cstdint>

#include "aes.h"

// Fills `iv` (16 bytes) for unit `number`. Returns 0, or -1 when the
// schedule is unusable.
int unit_iv(const aes_enc_schedule* ectx, uint32_t number, unsigned char* iv);

// Encrypts `len` bytes (a multiple of 16) of unit `number` from `in` to
// `out` (which may be the same buffer). Returns 0 or -1.
int encrypt_unit(const unsigned char* in, unsigned char* out, int len, uint32_t number,
                 const aes_enc_schedule* ectx);

// Decrypts likewise; `ectx` builds the IV, `dctx` decrypts. Returns 0 or -1.
int decrypt_unit(const unsigned char* in, unsigned char* out, int len, uint32_t number,
                 const aes_enc_schedule* ectx, const aes_dec_schedule* dctx);
