// The SHA-1 compression function, shared by the SHA-1 context code and the
// PBKDF2 loop (which feeds prepared blocks without the buffering). Internal.
#ifndef ZAN_KERNEL_COMMON_SHA1_COMPRESS_H_
#define ZAN_KERNEL_COMMON_SHA1_COMPRESS_H_

#include <cstdint>

// Folds one 64-byte block into the five hash words.
void sha1_compress(uint32_t h[5], const uint8_t block[64]);

// Same, with the block already given as 16 big-endian-decoded words.
void sha1_compress_words(uint32_t h[5], const uint32_t w[16]);

#endif  // ZAN_KERNEL_COMMON_SHA1_COMPRESS_H_
