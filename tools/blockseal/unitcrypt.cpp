/*
 * Derives an IV from the unit number and runs AES-CBC with it, so each unit can be converted
 * alone, in any order.
 */
#include "unitcrypt.h"

#include <cstring>

// Number 258 gives the bytes 00 00 01 02 and twelve zeros, which are then encrypted in place.
int unit_iv(const aes_enc_schedule* ectx, uint32_t number, unsigned char* iv) {
  std::memset(iv, 0, AES_BLOCK_SIZE);
  iv[0] = static_cast<unsigned char>(number >> 24);
  iv[1] = static_cast<unsigned char>(number >> 16);
  iv[2] = static_cast<unsigned char>(number >> 8);
  iv[3] = static_cast<unsigned char>(number);
  return aes_encrypt(iv, iv, ectx);
}

int encrypt_unit(const unsigned char* in, unsigned char* out, int len, uint32_t number,
                 const aes_enc_schedule* ectx) {
  unsigned char iv[AES_BLOCK_SIZE];
  // Without an IV, the call ends before `out` is written.
  if (unit_iv(ectx, number, iv) != 0) return -1;
  return aes_cbc_encrypt(in, out, len, iv, ectx);
}

int decrypt_unit(const unsigned char* in, unsigned char* out, int len, uint32_t number,
                 const aes_enc_schedule* ectx, const aes_dec_schedule* dctx) {
  unsigned char iv[AES_BLOCK_SIZE];
  if (unit_iv(ectx, number, iv) != 0) return -1;
  return aes_cbc_decrypt(in, out, len, iv, dctx);
}
