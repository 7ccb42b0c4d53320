// Internal interfaces between the AES units: the two block implementations
// and the run-time choice between them.
#ifndef ZAN_KERNEL_COMMON_AESOPT_H_
#define ZAN_KERNEL_COMMON_AESOPT_H_

#include <cstdint>
#include <cstring>

#include "aes.h"

// Number of rounds of a schedule (10, 12, 14), or 0 when it is unusable.
inline int aes_rounds(const aes_inf& inf) {
  switch (inf.b[0]) {
    case 160:
      return 10;
    case 192:
      return 12;
    case 224:
      return 14;
    default:
      return 0;
  }
}

inline uint32_t aes_load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host: memory order equals the word layout
}

inline void aes_store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Table-driven single blocks (aescrypt.cpp). `nr` is 10, 12 or 14.
void aes_table_encrypt_block(const uint32_t* ks, int nr, const unsigned char* in,
                             unsigned char* out);
void aes_table_decrypt_block(const uint32_t* ks, int nr, const unsigned char* in,
                             unsigned char* out);

// True when the AES-NI path is selected (aescrypt.cpp).
bool aes_using_ni();

// AES-NI paths (aes_ni.cpp), only called when aes_using_ni() is true.
// `blocks` counts 16-byte blocks.
void aesni_encrypt_blocks(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                          long blocks);
void aesni_decrypt_blocks(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                          long blocks);
void aesni_cbc_encrypt(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                       long blocks, unsigned char* iv);
void aesni_cbc_decrypt(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                       long blocks, unsigned char* iv);
// Independent CBC chains of `blocks` 16-byte blocks each, interleaved
// aesni_cbc_lanes at a time.
inline constexpr int aesni_cbc_lanes = 8;
void aesni_cbc_encrypt_chains(const uint32_t* ks, int nr, const aes_cbc_chain* chains, int count,
                              long blocks);
// Key expansion with AESKEYGENASSIST: a key of `nk` words (4, 6, 8) into
// the 4 * (nk + 7) round-key words at `ks`.
void aesni_expand_key(const unsigned char* key, int nk, uint32_t* ks);
// Turns round keys 1 .. nr-1 of an expanded key into those of the
// equivalent inverse cipher (AESIMC).
void aesni_inverse_round_keys(uint32_t* ks, int nr);

#endif  // ZAN_KERNEL_COMMON_AESOPT_H_
