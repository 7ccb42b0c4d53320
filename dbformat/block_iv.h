// Encryption of one numbered unit of a file: a database block, or a journal
// sub-block. Each unit is encrypted on its own with AES-CBC over the whole
// unit, its IV being the AES encryption (same key) of the unit's number as
// a 32-bit big-endian number followed by twelve zero bytes. The label of a
// database and the header of a journal are never encrypted.
#ifndef ZAN_DBFORMAT_BLOCK_IV_H_
#define ZAN_DBFORMAT_BLOCK_IV_H_

#include <cstddef>
#include <cstdint>

#include "aes.h"

namespace dbformat {

inline constexpr int kBlockIvSize = 16;

// Writes the IV of unit `number` into `iv` (16 bytes) using the key's
// encryption schedule. Returns 0, or -1 when the schedule is unusable (as
// aes_encrypt).
int BlockIv(const aes_enc_schedule* ks, uint32_t number, uint8_t iv[kBlockIvSize]);

// Encrypts unit `number` of `len` bytes (a multiple of 16) from `in` to
// `out`, which may be the same buffer. Returns 0, or -1 (as the cipher).
int EncryptBlock(const uint8_t* in, uint8_t* out, size_t len, uint32_t number,
                 const aes_enc_schedule* ectx);

// Decrypts likewise: `ectx` builds the IV, `dctx` decrypts. Returns 0 or -1.
int DecryptBlock(const uint8_t* in, uint8_t* out, size_t len, uint32_t number,
                 const aes_enc_schedule* ectx, const aes_dec_schedule* dctx);

// One unit of a batch: its number and where it is read and written. `out`
// may equal `in`; units must not overlap one another.
struct BlockRef {
  const uint8_t* in;
  uint8_t* out;
  uint32_t number;
};

// Encrypts `count` units of `len` bytes each (a multiple of 16), each unit
// exactly as EncryptBlock would, several side by side where the cipher
// allows. Returns 0, or -1 with nothing written when `len` or the schedule
// is unusable.
int EncryptBlocks(const BlockRef* blocks, size_t count, size_t len, const aes_enc_schedule* ectx);

// Decrypts `count` units likewise, each exactly as DecryptBlock would.
int DecryptBlocks(const BlockRef* blocks, size_t count, size_t len, const aes_enc_schedule* ectx,
                  const aes_dec_schedule* dctx);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BLOCK_IV_H_
