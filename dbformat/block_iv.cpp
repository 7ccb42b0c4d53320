/*
 * Turns unit numbers into IVs and runs AES-CBC over the units, singly or in batches. Both
 * directions build the IV with the encryption schedule, so decryption needs both schedules. The
 * batch calls check the length first, then run_batches alternates between building up to 64 IVs
 * and passing the matching chains to the cipher. IV buffers on the stack are wiped before return,
 * on failure as well.
 */
#include "block_iv.h"

#include <string.h>

#include <climits>
#include <cstring>

namespace dbformat {

int BlockIv(const aes_enc_schedule* ks, uint32_t number, uint8_t iv[kBlockIvSize]) {
  std::memset(iv, 0, kBlockIvSize);
  // The bytes are placed by shifts, so the result does not depend on the machine's byte order:
  // unit 258 gives 0, 1, 2 preceded by another 0, that is 00 00 01 02.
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
  // A plain memset on a buffer about to go out of scope may be optimised away; explicit_bzero is
  // not.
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

namespace {

// Units whose IVs are built in one call and handed to the cipher together.
constexpr size_t kBatch = 64;

// The IVs of blocks[0 .. n) into `ivs` (16 bytes each), encrypted together.
int batch_ivs(const BlockRef* blocks, size_t n, const aes_enc_schedule* ectx, uint8_t* ivs) {
  std::memset(ivs, 0, n * kBlockIvSize);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* iv = ivs + i * kBlockIvSize;
    const uint32_t number = blocks[i].number;
    iv[0] = static_cast<uint8_t>(number >> 24);
    iv[1] = static_cast<uint8_t>(number >> 16);
    iv[2] = static_cast<uint8_t>(number >> 8);
    iv[3] = static_cast<uint8_t>(number);
  }
  // ECB fits here because each IV is a single independent AES block, so one call gives the same
  // bytes as BlockIv on each number.
  return aes_ecb_encrypt(ivs, ivs, static_cast<int>(n * kBlockIvSize), ectx);
}

// The upper limit keeps the later casts to int from overflowing. A length of 0 passes.
bool usable_length(size_t len) { return len % 16 == 0 && len <= INT_MAX; }

// Runs `cipher` over the chains of blocks[0 .. count), kBatch at a time.
template <typename Cipher>
int run_batches(const BlockRef* blocks, size_t count, const aes_enc_schedule* ectx, Cipher cipher) {
  uint8_t ivs[kBatch * kBlockIvSize];
  aes_cbc_chain chains[kBatch];
  int rc = 0;
  // 150 units go as 64, 64 and 22. The first non-zero result ends the loop.
  for (size_t done = 0; done < count && rc == 0; done += kBatch) {
    const size_t n = count - done < kBatch ? count - done : kBatch;
    rc = batch_ivs(blocks + done, n, ectx, ivs);
    for (size_t i = 0; i < n && rc == 0; ++i)
      chains[i] = {blocks[done + i].in, blocks[done + i].out, ivs + i * kBlockIvSize};
    if (rc == 0) rc = cipher(chains, static_cast<int>(n));
  }
  explicit_bzero(ivs, sizeof ivs);
  return rc;
}

}  // namespace

int EncryptBlocks(const BlockRef* blocks, size_t count, size_t len, const aes_enc_schedule* ectx) {
  // No separate schedule check is needed as in DecryptBlocks: the same schedule encrypts the first
  // IVs before any output is written.
  if (!usable_length(len)) return -1;
  return run_batches(blocks, count, ectx, [&](const aes_cbc_chain* chains, int n) {
    return aes_cbc_encrypt_chains(chains, n, static_cast<int>(len), ectx);
  });
}

int DecryptBlocks(const BlockRef* blocks, size_t count, size_t len, const aes_enc_schedule* ectx,
                  const aes_dec_schedule* dctx) {
  // An empty batch checks the decryption schedule before anything is written.
  if (!usable_length(len) || aes_cbc_decrypt_chains(nullptr, 0, 0, dctx) != 0) return -1;
  return run_batches(blocks, count, ectx, [&](const aes_cbc_chain* chains, int n) {
    return aes_cbc_decrypt_chains(chains, n, static_cast<int>(len), dctx);
  });
}

}  // namespace dbformat
