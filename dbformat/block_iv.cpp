#include "block_iv.h"

#include <cstring>

namespace dbformat {

int BlockIv(const aes_enc_schedule* ks, uint32_t block, uint8_t iv[kBlockIvSize]) {
  std::memset(iv, 0, kBlockIvSize);
  iv[0] = static_cast<uint8_t>(block >> 24);
  iv[1] = static_cast<uint8_t>(block >> 16);
  iv[2] = static_cast<uint8_t>(block >> 8);
  iv[3] = static_cast<uint8_t>(block);
  return aes_encrypt(iv, iv, ks);
}

}  // namespace dbformat
