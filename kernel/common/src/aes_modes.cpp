// Whole-block modes of operation over the AES schedules (NIST SP 800-38A):
// ECB and CBC, without padding.
#include "aesopt.h"

namespace {

// Usable length: a non-negative multiple of the block size.
bool whole_blocks(int len) { return len >= 0 && len % AES_BLOCK_SIZE == 0; }

// Each word of `a` and `b` is loaded before the word of `dst` at the same place is stored, so
// `dst` may be either source. CBC encryption relies on this to fold plaintext into `iv` in place.
void xor_block(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 16; i += 4) aes_store32(dst + i, aes_load32(a + i) ^ aes_load32(b + i));
}

}  // namespace

int aes_ecb_encrypt(const unsigned char* ibuf, unsigned char* obuf, int len,
                    const aes_enc_schedule* cx) {
  int nr = aes_rounds(cx->inf);
  // Tested before anything is written, so a refusal leaves `obuf` as it was. A `len` of 24 is
  // refused; 0 passes and returns 0 with no block processed.
  if (nr == 0 || !whole_blocks(len)) return -1;
  if (aes_using_ni()) {
    aesni_encrypt_blocks(cx->ks, nr, ibuf, obuf, len / 16);
    return 0;
  }
  for (int off = 0; off < len; off += 16)
    aes_table_encrypt_block(cx->ks, nr, ibuf + off, obuf + off);
  return 0;
}

int aes_ecb_decrypt(const unsigned char* ibuf, unsigned char* obuf, int len,
                    const aes_dec_schedule* cx) {
  int nr = aes_rounds(cx->inf);
  if (nr == 0 || !whole_blocks(len)) return -1;
  if (aes_using_ni()) {
    aesni_decrypt_blocks(cx->ks, nr, ibuf, obuf, len / 16);
    return 0;
  }
  for (int off = 0; off < len; off += 16)
    aes_table_decrypt_block(cx->ks, nr, ibuf + off, obuf + off);
  return 0;
}

int aes_cbc_encrypt(const unsigned char* ibuf, unsigned char* obuf, int len, unsigned char* iv,
                    const aes_enc_schedule* cx) {
  int nr = aes_rounds(cx->inf);
  if (nr == 0 || !whole_blocks(len)) return -1;
  if (aes_using_ni()) {
    aesni_cbc_encrypt(cx->ks, nr, ibuf, obuf, len / 16, iv);
    return 0;
  }
  // `iv` doubles as the working block: plaintext is mixed in, the result is encrypted where it
  // lies, then copied out. It therefore already holds the last ciphertext block when the loop
  // ends, and stays unchanged when `len` is 0.
  for (int off = 0; off < len; off += 16) {
    xor_block(iv, iv, ibuf + off);
    aes_table_encrypt_block(cx->ks, nr, iv, iv);
    for (int i = 0; i < 16; i += 4) aes_store32(obuf + off + i, aes_load32(iv + i));
  }
  return 0;
}

int aes_cbc_decrypt(const unsigned char* ibuf, unsigned char* obuf, int len, unsigned char* iv,
                    const aes_dec_schedule* cx) {
  int nr = aes_rounds(cx->inf);
  if (nr == 0 || !whole_blocks(len)) return -1;
  if (aes_using_ni()) {
    aesni_cbc_decrypt(cx->ks, nr, ibuf, obuf, len / 16, iv);
    return 0;
  }
  unsigned char saved[16], plain[16];
  for (int off = 0; off < len; off += 16) {
    // With `obuf` equal to `ibuf`, writing the plaintext destroys this ciphertext block, which is
    // still needed as the chaining value for the next one.
    for (int i = 0; i < 16; i += 4) aes_store32(saved + i, aes_load32(ibuf + off + i));
    aes_table_decrypt_block(cx->ks, nr, saved, plain);
    // `iv` must still hold the previous ciphertext block here, so it is replaced only afterwards.
    xor_block(obuf + off, plain, iv);
    for (int i = 0; i < 16; i += 4) aes_store32(iv + i, aes_load32(saved + i));
  }
  return 0;
}

int aes_cbc_encrypt_chains(const aes_cbc_chain* chains, int count, int len,
                           const aes_enc_schedule* cx) {
  const int nr = aes_rounds(cx->inf);
  if (nr == 0 || count < 0 || !whole_blocks(len)) return -1;
  if (aes_using_ni()) {
    aesni_cbc_encrypt_chains(cx->ks, nr, chains, count, len / 16);
    return 0;
  }
  // The single-chain call repeats the schedule and length checks already passed above, so its
  // result is not tested.
  for (int i = 0; i < count; ++i)
    aes_cbc_encrypt(chains[i].in, chains[i].out, len, chains[i].iv, cx);
  return 0;
}

int aes_cbc_decrypt_chains(const aes_cbc_chain* chains, int count, int len,
                           const aes_dec_schedule* cx) {
  const int nr = aes_rounds(cx->inf);
  // Without the `count` test a negative value would skip the loop and be reported as success; a
  // `count` of 0 is valid and does nothing.
  if (nr == 0 || count < 0 || !whole_blocks(len)) return -1;
  // Decryption is parallel within a chain already; one chain at a time.
  for (int i = 0; i < count; ++i)
    aes_cbc_decrypt(chains[i].in, chains[i].out, len, chains[i].iv, cx);
  return 0;
}

// The answer follows the implementation in use at the time of the call, so a value kept across
// `aes_set_impl` can be out of date.
int aes_cbc_lanes(void) { return aes_using_ni() ? aesni_cbc_lanes : 1; }
