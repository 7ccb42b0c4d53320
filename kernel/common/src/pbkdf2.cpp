// HMAC-SHA1 (RFC 2104) and PBKDF2-HMAC-SHA1 (RFC 2898 section 5.2).
//
// The HMAC key pads are hashed once per derivation: the inner and outer
// states after their 64-byte pad block are kept, and every iteration then
// costs exactly two compressions of a prepared 20-byte message block.
#include "pbkdf2.h"

#include <string.h>

#include <cstring>

#include "sha1.h"
#include "sha1_compress.h"

namespace {

constexpr int kBlock = 64;

// The HMAC key as a zero-padded block: the key itself when it has at most
// 64 bytes, else its SHA-1 digest.
void hmac_key_block(const unsigned char* key, int keylen, uint8_t block[kBlock]) {
  std::memset(block, 0, kBlock);
  if (keylen <= 0) return;
  if (keylen > kBlock) {
    SHA1Context c;
    SHA1Reset(&c);
    SHA1Input(&c, key, (unsigned)keylen);
    SHA1Result(&c, block);
    explicit_bzero(&c, sizeof c);
  } else {
    std::memcpy(block, key, (size_t)keylen);
  }
}

// Contexts that have absorbed the inner and outer pad blocks.
struct HmacState {
  SHA1Context inner;
  SHA1Context outer;
};

void hmac_init(const unsigned char* key, int keylen, HmacState* st) {
  uint8_t k[kBlock], pad[kBlock];
  hmac_key_block(key, keylen, k);
  for (int i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA1Reset(&st->inner);
  SHA1Input(&st->inner, pad, kBlock);
  for (int i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5C;
  SHA1Reset(&st->outer);
  SHA1Input(&st->outer, pad, kBlock);
  explicit_bzero(k, sizeof k);
  explicit_bzero(pad, sizeof pad);
}

// Finishes HMAC over data already fed into `inner` (a copy of the state).
void hmac_finish(SHA1Context* inner, const SHA1Context& outer_start, uint8_t mac[20]) {
  uint8_t ihash[20];
  SHA1Result(inner, ihash);
  SHA1Context outer = outer_start;
  SHA1Input(&outer, ihash, 20);
  SHA1Result(&outer, mac);
  explicit_bzero(&outer, sizeof outer);
  explicit_bzero(ihash, sizeof ihash);
}

// Message words of a block holding a 20-byte value that follows one 64-byte
// block: the value, the 0x80 marker, zeros and the bit length 84 * 8.
void set_tail(uint32_t w[16]) {
  w[5] = 0x80000000u;
  for (int i = 6; i < 15; ++i) w[i] = 0;
  w[15] = (kBlock + 20) * 8;
}

}  // namespace

void hmac_sha1(const unsigned char* key, int keylen, const unsigned char* data, int datalen,
               unsigned char mac[20]) {
  HmacState st;
  hmac_init(key, keylen, &st);
  if (datalen > 0) SHA1Input(&st.inner, data, (unsigned)datalen);
  hmac_finish(&st.inner, st.outer, mac);
  explicit_bzero(&st, sizeof st);
}

int pbkdf2i(const unsigned char* pass, int passlen, int iter, const unsigned char* salt,
            int saltlen, unsigned char* out, int outlen) {
  if (outlen <= 0) return 1;
  HmacState st;
  hmac_init(pass, passlen, &st);
  const uint32_t* ih = st.inner.Intermediate_Hash;  // state after the inner pad
  const uint32_t* oh = st.outer.Intermediate_Hash;  // state after the outer pad

  uint32_t index = 1;
  for (long done = 0; done < outlen; done += 20, ++index) {
    // U1 = HMAC(password, salt || INT(index)).
    SHA1Context inner = st.inner;
    if (saltlen > 0) SHA1Input(&inner, salt, (unsigned)saltlen);
    const uint8_t be[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8),
                           uint8_t(index)};
    SHA1Input(&inner, be, 4);
    uint8_t u1[20];
    hmac_finish(&inner, st.outer, u1);

    uint32_t u[16], x[16], t[5];
    for (int i = 0; i < 5; ++i)
      t[i] = u[i] = uint32_t(u1[4 * i]) << 24 | uint32_t(u1[4 * i + 1]) << 16 |
                    uint32_t(u1[4 * i + 2]) << 8 | uint32_t(u1[4 * i + 3]);
    set_tail(u);
    set_tail(x);
    for (int n = 1; n < iter; ++n) {
      uint32_t h[5] = {ih[0], ih[1], ih[2], ih[3], ih[4]};
      sha1_compress_words(h, u);  // inner hash of U
      std::memcpy(x, h, sizeof h);
      uint32_t g[5] = {oh[0], oh[1], oh[2], oh[3], oh[4]};
      sha1_compress_words(g, x);  // outer hash: the next U
      for (int i = 0; i < 5; ++i) {
        u[i] = g[i];
        t[i] ^= g[i];
      }
    }

    const int take = outlen - done < 20 ? int(outlen - done) : 20;
    for (int i = 0; i < take; ++i) out[done + i] = uint8_t(t[i >> 2] >> (8 * (3 - (i & 3))));
    explicit_bzero(&inner, sizeof inner);
    explicit_bzero(u1, sizeof u1);
    explicit_bzero(u, sizeof u);
    explicit_bzero(x, sizeof x);
    explicit_bzero(t, sizeof t);
  }
  explicit_bzero(&st, sizeof st);
  return 1;
}
