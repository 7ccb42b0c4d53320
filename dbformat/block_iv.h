// Per-block IV of an encrypted database: every block but the label is
// encrypted on its own with AES-CBC over the whole block, the IV of block n
// being the AES encryption (same key) of n as a 32-bit big-endian number
// followed by twelve zero bytes.
#ifndef ZAN_DBFORMAT_BLOCK_IV_H_
#define ZAN_DBFORMAT_BLOCK_IV_H_

#include <cstdint>

#include "aes.h"

namespace dbformat {

inline constexpr int kBlockIvSize = 16;

// Writes the IV of `block` into `iv` (16 bytes) using the key's encryption
// schedule. Returns 0, or -1 when the schedule is unusable (as aes_encrypt).
int BlockIv(const aes_enc_schedule* ks, uint32_t block, uint8_t iv[kBlockIvSize]);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BLOCK_IV_H_
