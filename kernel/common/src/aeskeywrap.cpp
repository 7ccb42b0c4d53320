// AES key wrap and unwrap, RFC 3394 section 2.2 in its index-based form.
#include "aeskeywrap.h"

#include <string.h>

#include <cstring>

#include "aes.h"
#include "xm_malloc.h"

namespace {

constexpr int kFileNumber = 4;  // call-site tag of this unit's allocations
const unsigned char kDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

bool valid_args(const unsigned char* in, int inlen, const unsigned char* kek, int keklen,
                const unsigned char* out, const int* outlen) {
  if (!in || !kek || !out || !outlen) return false;
  if (inlen <= 0 || inlen % 8 != 0) return false;
  return keklen == 16 || keklen == 24 || keklen == 32;
}

// XORs t, as a 32-bit big-endian value, into the last four bytes of a.
void xor_counter(unsigned char* a, unsigned t) {
  // The counter is at most 6 * n, which fits 32 bits for any int length, so the upper four bytes
  // of the 64-bit value are zero and a[0] to a[3] need no XOR.
  a[4] ^= (unsigned char)(t >> 24);
  a[5] ^= (unsigned char)(t >> 16);
  a[6] ^= (unsigned char)(t >> 8);
  a[7] ^= (unsigned char)t;
}

}  // namespace

int AES_key_wrap(const unsigned char* in, int inlen, const unsigned char* kek, int keklen,
                 unsigned char* out, int* outlen) {
  if (!valid_args(in, inlen, kek, keklen, out, outlen)) return 0;
  // The wrapped form is one 8-byte block longer; it must still fit an int.
  if (inlen > 0x7fffffff - 8) return 0;
  // The rounds work on a private copy, so out may overlap in and is written only once the result
  // is complete.
  unsigned char* r = static_cast<unsigned char*>(xm_malloc((size_t)inlen, XM_TAG(kFileNumber)));
  if (!r) return 0;
  std::memcpy(r, in, (size_t)inlen);
  aes_enc_schedule ks;
  // The result can be ignored because valid_args has already limited keklen to lengths the key
  // setup accepts.
  aes_encrypt_key(kek, keklen, &ks);
  const unsigned n = (unsigned)inlen / 8;
  unsigned char b[16];
  std::memcpy(b, kDefaultIv, 8);
  for (unsigned j = 0; j <= 5; ++j) {
    for (unsigned i = 1; i <= n; ++i) {
      std::memcpy(b + 8, r + 8 * (i - 1), 8);
      aes_encrypt(b, b, &ks);
      // The counter runs from 1 to 6 * n without a gap: with n = 2, j = 1 and i = 1 it is 3. The
      // first half of b then carries over into the next step.
      xor_counter(b, n * j + i);
      std::memcpy(r + 8 * (i - 1), b + 8, 8);
    }
  }
  std::memcpy(out, b, 8);
  std::memcpy(out + 8, r, (size_t)inlen);
  *outlen = inlen + 8;
  explicit_bzero(r, (size_t)inlen);
  xm_free(r, XM_TAG(kFileNumber));
  explicit_bzero(&ks, sizeof ks);
  explicit_bzero(b, sizeof b);
  return 1;
}

int AES_key_unwrap(const unsigned char* in, int inlen, const unsigned char* kek, int keklen,
                   unsigned char* out, int* outlen) {
  if (!valid_args(in, inlen, kek, keklen, out, outlen)) return 0;
  unsigned char* r = static_cast<unsigned char*>(xm_malloc((size_t)inlen, XM_TAG(kFileNumber)));
  if (!r) return 0;
  std::memcpy(r, in, (size_t)inlen);
  aes_dec_schedule ks;
  aes_decrypt_key(kek, keklen, &ks);
  // The first of the wrapped blocks is the check value, so n is one less than the block count and
  // data block i sits at r + 8 * i, not at 8 * (i - 1) as in wrapping.
  const unsigned n = (unsigned)inlen / 8 - 1;
  unsigned char b[16];
  std::memcpy(b, r, 8);  // A
  // Undoes the wrapping steps in reverse, so the counter is XORed out before the block is
  // decrypted. With n = 2 it falls from 12 to 1.
  for (int j = 5; j >= 0; --j) {
    for (unsigned i = n; i >= 1; --i) {
      xor_counter(b, n * (unsigned)j + i);
      std::memcpy(b + 8, r + 8 * i, 8);
      aes_decrypt(b, b, &ks);
      std::memcpy(r + 8 * i, b + 8, 8);
    }
  }
  *outlen = inlen - 8;
  std::memcpy(out, r + 8, (size_t)(inlen - 8));
  // After the last step b must hold the initial value again; a wrong key or altered input shows up
  // here. The comparison has to precede the wiping of b.
  int ok = std::memcmp(b, kDefaultIv, 8) == 0 ? 1 : 0;
  // By now r holds the unwrapped key material, so it is cleared before the memory goes back to the
  // allocator.
  explicit_bzero(r, (size_t)inlen);
  xm_free(r, XM_TAG(kFileNumber));
  explicit_bzero(&ks, sizeof ks);
  explicit_bzero(b, sizeof b);
  return ok;
}
