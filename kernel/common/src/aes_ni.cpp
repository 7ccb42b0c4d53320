// AES with the AES-NI instructions. Compiled with -maes -msse4.1 and only
// entered after the run-time check in aescrypt.cpp. The schedules are the
// same as the table path's: round-key words hold the key bytes in memory
// order, and the decryption schedule already holds the InvMixColumns-ed
// inner keys that AESDEC expects.
#include <immintrin.h>

#include "aesopt.h"

namespace {

// Blocks in flight when blocks are independent (ECB, CBC decryption); enough
// to cover the latency of AESENC/AESDEC on current processors.
constexpr int kLanes = 8;

template <int NR>
struct Keys {
  __m128i k[NR + 1];
  explicit Keys(const uint32_t* ks) {
    _Pragma("GCC unroll 15") for (int i = 0; i <= NR; ++i) k[i] =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + 4 * i));
  }
};

inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int NR>
inline __m128i encrypt1(const Keys<NR>& K, __m128i x) {
  x = _mm_xor_si128(x, K.k[0]);
  _Pragma("GCC unroll 14") for (int r = 1; r < NR; ++r) x = _mm_aesenc_si128(x, K.k[r]);
  return _mm_aesenclast_si128(x, K.k[NR]);
}

template <int NR>
inline __m128i decrypt1(const Keys<NR>& K, __m128i x) {
  x = _mm_xor_si128(x, K.k[NR]);
  _Pragma("GCC unroll 14") for (int r = NR - 1; r > 0; --r) x = _mm_aesdec_si128(x, K.k[r]);
  return _mm_aesdeclast_si128(x, K.k[0]);
}

// Decrypts kLanes blocks in parallel, in place in x.
template <int NR>
inline void decrypt_lanes(const Keys<NR>& K, __m128i* x) {
  _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(x[j], K.k[NR]);
  _Pragma("GCC unroll 14") for (int r = NR - 1; r > 0; --r)
      _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] =
          _mm_aesdec_si128(x[j], K.k[r]);
  _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] =
      _mm_aesdeclast_si128(x[j], K.k[0]);
}

template <int NR>
inline void encrypt_lanes(const Keys<NR>& K, __m128i* x) {
  _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(x[j], K.k[0]);
  _Pragma("GCC unroll 14") for (int r = 1; r < NR; ++r)
      _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] =
          _mm_aesenc_si128(x[j], K.k[r]);
  _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] =
      _mm_aesenclast_si128(x[j], K.k[NR]);
}

template <int NR>
void ecb_encrypt(const uint32_t* ks, const unsigned char* in, unsigned char* out, long blocks) {
  const Keys<NR> K(ks);
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i x[kLanes];
    _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] = load(in + 16 * j);
    encrypt_lanes(K, x);
    _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) store(out + 16 * j, x[j]);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) store(out, encrypt1(K, load(in)));
}

template <int NR>
void ecb_decrypt(const uint32_t* ks, const unsigned char* in, unsigned char* out, long blocks) {
  const Keys<NR> K(ks);
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i x[kLanes];
    _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] = load(in + 16 * j);
    decrypt_lanes(K, x);
    _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) store(out + 16 * j, x[j]);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) store(out, decrypt1(K, load(in)));
}

template <int NR>
void cbc_encrypt(const uint32_t* ks, const unsigned char* in, unsigned char* out, long blocks,
                 unsigned char* iv) {
  const Keys<NR> K(ks);
  __m128i c = load(iv);
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    c = encrypt1(K, _mm_xor_si128(load(in), c));
    store(out, c);
  }
  store(iv, c);
}

template <int NR>
void cbc_decrypt(const uint32_t* ks, const unsigned char* in, unsigned char* out, long blocks,
                 unsigned char* iv) {
  const Keys<NR> K(ks);
  __m128i prev = load(iv);
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i x[kLanes];
    _Pragma("GCC unroll 8") for (int j = 0; j < kLanes; ++j) x[j] = load(in + 16 * j);
    decrypt_lanes(K, x);
    // The chaining values are read back from the input rather than kept in
    // registers (there are not enough). Storing from the last block down
    // overwrites, when converting in place, only ciphertext already used.
    const __m128i next = load(in + 16 * (kLanes - 1));
    _Pragma("GCC unroll 8") for (int j = kLanes - 1; j > 0; --j)
        store(out + 16 * j, _mm_xor_si128(x[j], load(in + 16 * (j - 1))));
    store(out, _mm_xor_si128(x[0], prev));
    prev = next;
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i c = load(in);
    store(out, _mm_xor_si128(decrypt1(K, c), prev));
    prev = c;
  }
  store(iv, prev);
}

}  // namespace

#define ZAN_AESNI_DISPATCH(fn, ...) \
  switch (nr) {                     \
    case 10:                        \
      fn<10>(__VA_ARGS__);          \
      break;                        \
    case 12:                        \
      fn<12>(__VA_ARGS__);          \
      break;                        \
    default:                        \
      fn<14>(__VA_ARGS__);          \
      break;                        \
  }

void aesni_encrypt_blocks(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                          long blocks) {
  ZAN_AESNI_DISPATCH(ecb_encrypt, ks, in, out, blocks)
}

void aesni_decrypt_blocks(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                          long blocks) {
  ZAN_AESNI_DISPATCH(ecb_decrypt, ks, in, out, blocks)
}

void aesni_cbc_encrypt(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                       long blocks, unsigned char* iv) {
  ZAN_AESNI_DISPATCH(cbc_encrypt, ks, in, out, blocks, iv)
}

void aesni_cbc_decrypt(const uint32_t* ks, int nr, const unsigned char* in, unsigned char* out,
                       long blocks, unsigned char* iv) {
  ZAN_AESNI_DISPATCH(cbc_decrypt, ks, in, out, blocks, iv)
}
