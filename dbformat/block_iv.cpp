#include "block_iv.h"

#include <string.h>

#include <cstring>

namespace dbformat {

int BlockIv(const aes_enc_schedule* ks, uint32_t number, uint8_t iv[kBlockIvSize]) {
  std::memset(iv, 0, kBlockIvSize);
  iv[0] = static_cast<uint8_t>(number >> 24);
  iv[1] = static_cast<uint8_t>(number >> 16);
  iv[2] = static_cast<uint8_t>(number >> 8);
  iv[3] = static_cast<uint8_t>(number);
  return aes_encrypt(iv, iv, ks);
}

int EncryptBlock(const uint8_t* in, uint8_t* out, size_t len, uint32_t number,
                 const aes_enc_schedule* ectx) {
  uint8_t iv[kBlockIvSize];
  int rc = BlockIv(ectx, number, iv);
  if (rc == 0) rc = aes_cbc_encrypt(in, out, static_cast<int>(len), iv, ectx);
  explicit_bzero(iv, sizeof iv);
  return rc;
}

int DecryptBlock(const uint8_t* in, uint8_t* out, size_t len, uint32_t number,
                 const aes_enc_schedule* ectx, const aes_dec_schedule* dctx) {
  uint8_t iv[kBlockIvSize];
  int rc = BlockIv(ectx, number, iv);
  if (rc == 0) rc = aes_cbc_decrypt(in, out, static_cast<int>(len), iv, dctx);
  explicit_bzero(iv, sizeof iv);
  return rc;
}

}  // namespace dbformat
