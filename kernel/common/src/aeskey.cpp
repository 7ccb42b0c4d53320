// AES key expansion (FIPS-197 section 5.2) and the decryption schedule of the
// equivalent inverse cipher (section 5.3.5).
#include "aesopt.h"
#include "aestab.h"

namespace {

uint32_t sub_word(uint32_t w) {
  return t_fl[0][w & 0xff] | t_fl[1][(w >> 8) & 0xff] | t_fl[2][(w >> 16) & 0xff] |
         t_fl[3][w >> 24];
}

uint32_t inv_mix_column(uint32_t w) {
  return t_im[0][w & 0xff] ^ t_im[1][(w >> 8) & 0xff] ^ t_im[2][(w >> 16) & 0xff] ^
         t_im[3][w >> 24];
}

// Expands a key of nk words into 4 * (nk + 7) round-key words.
void expand(const unsigned char* key, int nk, uint32_t* ks) {
  const int total = 4 * (nk + 7);
  for (int i = 0; i < nk; ++i) ks[i] = aes_load32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t t = ks[i - 1];
    if (i % nk == 0) {
      t = sub_word((t >> 8) | (t << 24)) ^ t_rc[i / nk - 1];  // RotWord, SubWord, Rcon
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    ks[i] = ks[i - nk] ^ t;
  }
}

int key_words(int key_len) {
  switch (key_len) {
    case 16:
    case 128:
      return 4;
    case 24:
    case 192:
      return 6;
    case 32:
    case 256:
      return 8;
    default:
      return 0;
  }
}

template <typename Schedule>
void set_info(Schedule* cx, int nk) {
  cx->inf.l = 0;
  cx->inf.b[0] = uint8_t(16 * (nk + 6));
}

// With AES-NI in use the schedules come from its instructions; the table
// path (which indexes tables by key bytes) serves processors without it.
void build(const unsigned char* key, int nk, aes_enc_schedule* cx) {
  if (aes_using_ni()) {
    aesni_expand_key(key, nk, cx->ks);
  } else {
    expand(key, nk, cx->ks);
  }
  set_info(cx, nk);
}

void build(const unsigned char* key, int nk, aes_dec_schedule* cx) {
  const int nr = nk + 6;
  if (aes_using_ni()) {
    aesni_expand_key(key, nk, cx->ks);
    aesni_inverse_round_keys(cx->ks, nr);
  } else {
    expand(key, nk, cx->ks);
    for (int i = 4; i < 4 * nr; ++i) cx->ks[i] = inv_mix_column(cx->ks[i]);
  }
  set_info(cx, nk);
}

// Builds a schedule from a key length in bytes or bits.
template <typename Schedule>
int build_checked(const unsigned char* key, int key_len, Schedule* cx) {
  const int nk = key_words(key_len);
  if (nk == 0) return -1;
  build(key, nk, cx);
  return 0;
}

}  // namespace

int aes_key_setup_impl(void) { return aes_get_impl(); }

int aes_encrypt_key(const unsigned char* key, int key_len, aes_enc_schedule* cx) {
  return build_checked(key, key_len, cx);
}
int aes_decrypt_key(const unsigned char* key, int key_len, aes_dec_schedule* cx) {
  return build_checked(key, key_len, cx);
}
int aes_encrypt_key128(const unsigned char* key, aes_enc_schedule* cx) {
  return build_checked(key, 16, cx);
}
int aes_encrypt_key192(const unsigned char* key, aes_enc_schedule* cx) {
  return build_checked(key, 24, cx);
}
int aes_encrypt_key256(const unsigned char* key, aes_enc_schedule* cx) {
  return build_checked(key, 32, cx);
}
int aes_decrypt_key128(const unsigned char* key, aes_dec_schedule* cx) {
  return build_checked(key, 16, cx);
}
int aes_decrypt_key192(const unsigned char* key, aes_dec_schedule* cx) {
  return build_checked(key, 24, cx);
}
int aes_decrypt_key256(const unsigned char* key, aes_dec_schedule* cx) {
  return build_checked(key, 32, cx);
}
