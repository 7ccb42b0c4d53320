// AES with the AES-NI instructions. Compiled with -maes -msse4.1 and only
// entered after the run-time check in aescrypt.cpp. The schedules are the
// same as the table path's: round-key words hold the key bytes in memory
// order, and the decryption schedule already holds the InvMixColumns-ed
// inner keys that AESDEC expects. Key expansion uses AESKEYGENASSIST and
// AESIMC, so no table is indexed by key bytes; the copies of round keys a
// routine keeps on its stack are wiped before it returns.
#include <immintrin.h>
#include <string.h>

#include "aesopt.h"

namespace {

// Blocks in flight when blocks are independent (ECB, CBC decryption, CBC
// encryption of separate chains); enough to cover the latency of
// AESENC/AESDEC on current processors.
constexpr int kLanes = aesni_cbc_lanes;

template <int NR>
struct Keys {
  __m128i k[NR + 1];
  explicit Keys(const uint32_t* ks) {
    _Pragma("GCC unroll 15") for (int i = 0; i <= NR; ++i) k[i] =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + 4 * i));
  }
  ~Keys() { explicit_bzero(k, sizeof k); }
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

// One chain, where each block waits for the one before it: the path from
// one block's rounds to the next is kept to the rounds alone. The last
// round's key XOR is where the next block's input would be XORed in as
// well, so the next state comes straight from AESENCLAST with the last round
// key, the first round key and the next plaintext folded together, while the
// ciphertext itself is produced beside it.
template <int NR>
void cbc_encrypt(const uint32_t* ks, const unsigned char* in, unsigned char* out, long blocks,
                 unsigned char* iv) {
  if (blocks <= 0) return;
  struct Folded {
    __m128i last_first;
    ~Folded() { explicit_bzero(this, sizeof *this); }
  };
  const Keys<NR> K(ks);
  Folded f;
  f.last_first = _mm_xor_si128(K.k[NR], K.k[0]);
  __m128i s = _mm_xor_si128(_mm_xor_si128(load(iv), load(in)), K.k[0]);
  for (;; in += 16, out += 16) {
    _Pragma("GCC unroll 14") for (int r = 1; r < NR; ++r) s = _mm_aesenc_si128(s, K.k[r]);
    const __m128i c = _mm_aesenclast_si128(s, K.k[NR]);
    if (--blocks == 0) {
      store(out, c);
      store(iv, c);
      return;
    }
    // Loaded before this block's ciphertext is stored: in place, the next
    // plaintext block is not touched by that store.
    s = _mm_aesenclast_si128(s, _mm_xor_si128(f.last_first, load(in + 16)));
    store(out, c);
  }
}

// Encrypts L independent chains side by side: block i of every chain goes
// through the rounds together, so L AESENC streams overlap where one chain
// would wait for each result before its next block can start.
template <int NR, int L>
void cbc_encrypt_group(const Keys<NR>& K, const aes_cbc_chain* chains, long blocks) {
  __m128i c[L];
  const unsigned char* in[L];
  unsigned char* out[L];
  _Pragma("GCC unroll 8") for (int j = 0; j < L; ++j) {
    c[j] = load(chains[j].iv);
    in[j] = chains[j].in;
    out[j] = chains[j].out;
  }
  for (long off = 0; off < 16 * blocks; off += 16) {
    _Pragma("GCC unroll 8") for (int j = 0; j < L; ++j) c[j] =
        _mm_xor_si128(_mm_xor_si128(load(in[j] + off), c[j]), K.k[0]);
    _Pragma("GCC unroll 14") for (int r = 1; r < NR; ++r)
        _Pragma("GCC unroll 8") for (int j = 0; j < L; ++j) c[j] = _mm_aesenc_si128(c[j], K.k[r]);
    _Pragma("GCC unroll 8") for (int j = 0; j < L; ++j) {
      c[j] = _mm_aesenclast_si128(c[j], K.k[NR]);
      store(out[j] + off, c[j]);
    }
  }
  _Pragma("GCC unroll 8") for (int j = 0; j < L; ++j) store(chains[j].iv, c[j]);
}

// Splits the chains into as few groups as the lanes allow, of nearly equal
// size (9 chains run as 5 and 4, not 8 and a lone 1 at a quarter speed).
template <int NR>
void cbc_encrypt_chains(const uint32_t* ks, const aes_cbc_chain* chains, int count, long blocks) {
  const Keys<NR> K(ks);
  const int groups = (count + kLanes - 1) / kLanes;
  for (int g = 0; g < groups; ++g) {
    const int size = count / groups + (g < count % groups ? 1 : 0);
    switch (size) {
      case 1:
        cbc_encrypt_group<NR, 1>(K, chains, blocks);
        break;
      case 2:
        cbc_encrypt_group<NR, 2>(K, chains, blocks);
        break;
      case 3:
        cbc_encrypt_group<NR, 3>(K, chains, blocks);
        break;
      case 4:
        cbc_encrypt_group<NR, 4>(K, chains, blocks);
        break;
      case 5:
        cbc_encrypt_group<NR, 5>(K, chains, blocks);
        break;
      case 6:
        cbc_encrypt_group<NR, 6>(K, chains, blocks);
        break;
      case 7:
        cbc_encrypt_group<NR, 7>(K, chains, blocks);
        break;
      default:
        cbc_encrypt_group<NR, 8>(K, chains, blocks);
        break;
    }
    chains += size;
  }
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

// ---- Key expansion ----

// Intermediate values of one expansion, wiped when it ends.
struct Expansion {
  __m128i a, b, c;
  ~Expansion() { explicit_bzero(this, sizeof *this); }
};

inline void put_key(uint32_t* ks, int i, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ks + 4 * i), v);
}

// Each word of `v` XORed with every word below it: the running XOR of the
// key schedule's recurrence over one 128-bit row.
inline __m128i prefix_xor(__m128i v) {
  v = _mm_xor_si128(v, _mm_slli_si128(v, 4));
  return _mm_xor_si128(v, _mm_slli_si128(v, 8));
}

template <int RCON>
inline __m128i next128(__m128i k) {
  const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, RCON), 0xff);
  return _mm_xor_si128(prefix_xor(k), t);
}

void expand128(const unsigned char* key, uint32_t* ks) {
  Expansion e;
  e.a = load(key);
  put_key(ks, 0, e.a);
  e.a = next128<0x01>(e.a), put_key(ks, 1, e.a);
  e.a = next128<0x02>(e.a), put_key(ks, 2, e.a);
  e.a = next128<0x04>(e.a), put_key(ks, 3, e.a);
  e.a = next128<0x08>(e.a), put_key(ks, 4, e.a);
  e.a = next128<0x10>(e.a), put_key(ks, 5, e.a);
  e.a = next128<0x20>(e.a), put_key(ks, 6, e.a);
  e.a = next128<0x40>(e.a), put_key(ks, 7, e.a);
  e.a = next128<0x80>(e.a), put_key(ks, 8, e.a);
  e.a = next128<0x1b>(e.a), put_key(ks, 9, e.a);
  e.a = next128<0x36>(e.a), put_key(ks, 10, e.a);
}

// AES-192: six key words per step; `lo` holds words i..i+3, the low half of
// `hi` words i+4 and i+5.
template <int RCON>
inline void next192(__m128i* lo, __m128i* hi) {
  const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*hi, RCON), 0x55);
  *lo = _mm_xor_si128(prefix_xor(*lo), t);
  const __m128i last = _mm_shuffle_epi32(*lo, 0xff);
  *hi = _mm_xor_si128(_mm_xor_si128(*hi, _mm_slli_si128(*hi, 4)), last);
}

// Round keys from 24-word rows: the low half of one value and the whole of
// the next.
inline __m128i join_low(__m128i a, __m128i b) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 0));
}
inline __m128i join_high_low(__m128i a, __m128i b) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

// Round keys i, i+1 and i+2 of AES-192: two steps of six words.
template <int RCON1, int RCON2>
void next192_keys(Expansion& e, uint32_t* ks, int i) {
  e.c = e.b;
  next192<RCON1>(&e.a, &e.b);
  put_key(ks, i, join_low(e.c, e.a));
  put_key(ks, i + 1, join_high_low(e.a, e.b));
  next192<RCON2>(&e.a, &e.b);
  put_key(ks, i + 2, e.a);
}

void expand192(const unsigned char* key, uint32_t* ks) {
  Expansion e;
  e.a = load(key);
  e.b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(key + 16));
  put_key(ks, 0, e.a);
  next192_keys<0x01, 0x02>(e, ks, 1);
  next192_keys<0x04, 0x08>(e, ks, 4);
  next192_keys<0x10, 0x20>(e, ks, 7);
  next192_keys<0x40, 0x80>(e, ks, 10);
}

// AES-256: the even rows use RotWord, SubWord and the round constant, the
// odd rows SubWord alone.
template <int RCON>
inline void next256(__m128i* even, __m128i* odd, uint32_t* ks, int i, bool both) {
  const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*odd, RCON), 0xff);
  *even = _mm_xor_si128(prefix_xor(*even), t);
  put_key(ks, i, *even);
  if (!both) return;
  const __m128i u = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*even, 0), 0xaa);
  *odd = _mm_xor_si128(prefix_xor(*odd), u);
  put_key(ks, i + 1, *odd);
}

void expand256(const unsigned char* key, uint32_t* ks) {
  Expansion e;
  e.a = load(key);
  e.b = load(key + 16);
  put_key(ks, 0, e.a);
  put_key(ks, 1, e.b);
  next256<0x01>(&e.a, &e.b, ks, 2, true);
  next256<0x02>(&e.a, &e.b, ks, 4, true);
  next256<0x04>(&e.a, &e.b, ks, 6, true);
  next256<0x08>(&e.a, &e.b, ks, 8, true);
  next256<0x10>(&e.a, &e.b, ks, 10, true);
  next256<0x20>(&e.a, &e.b, ks, 12, true);
  next256<0x40>(&e.a, &e.b, ks, 14, false);
}

}  // namespace

void aesni_expand_key(const unsigned char* key, int nk, uint32_t* ks) {
  switch (nk) {
    case 4:
      expand128(key, ks);
      break;
    case 6:
      expand192(key, ks);
      break;
    default:
      expand256(key, ks);
      break;
  }
}

void aesni_inverse_round_keys(uint32_t* ks, int nr) {
  for (int i = 1; i < nr; ++i) {
    __m128i* p = reinterpret_cast<__m128i*>(ks + 4 * i);
    _mm_storeu_si128(p, _mm_aesimc_si128(_mm_loadu_si128(p)));
  }
}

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

void aesni_cbc_encrypt_chains(const uint32_t* ks, int nr, const aes_cbc_chain* chains, int count,
                              long blocks) {
  ZAN_AESNI_DISPATCH(cbc_encrypt_chains, ks, chains, count, blocks)
}
