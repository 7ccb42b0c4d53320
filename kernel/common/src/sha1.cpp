// SHA-1 with the RFC 3174 reference interface: input is buffered 64 bytes at
// a time, the bit length is counted in two 32-bit halves, and errors are
// recorded in the context.
#include "sha1.h"

#include <cstring>

#include "sha1_compress.h"

namespace {

// `n` must lie in 1 to 31: at 0 the right shift would be by 32, which is undefined. The callers
// here use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The 80 rounds over a 16-word rolling message schedule.
void sha1_compress_words(uint32_t h[5], const uint32_t in[16]) {
  // The schedule is expanded in place, so it works on a copy. The caller's block stays intact,
  // which lets the PBKDF2 loop set its padding words once and reuse them.
  uint32_t w[16];
  std::memcpy(w, in, sizeof w);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

// Indices are taken modulo 16, so t + 13, t + 8 and t + 2 stand for t - 3, t - 8 and t - 14. For t
// = 16 it mixes slots 13, 8, 2 and 0 and overwrites slot 0. Being an assignment, it must be
// evaluated once per round, in order.
#define SHA1_W(t) \
  (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// `tmp` is computed before the shift because it needs the old a and e; the moves then run from e
// down to a so that no value is overwritten before it is copied.
#define SHA1_STEP(f, k, wt)                           \
  do {                                                \
    uint32_t tmp = rotl(a, 5) + (f) + e + (k) + (wt); \
    e = d;                                            \
    d = c;                                            \
    c = rotl(b, 30);                                  \
    b = a;                                            \
    a = tmp;                                          \
  } while (0)

  // One counter runs through all five loops. Rounds 0 to 15 take the message words as given; from
  // 16 on each word is derived from earlier ones.
  int t = 0;
  _Pragma("GCC unroll 20") for (; t < 16; ++t) SHA1_STEP(d ^ (b & (c ^ d)), 0x5A827999u, w[t]);
  _Pragma("GCC unroll 20") for (; t < 20; ++t) SHA1_STEP(d ^ (b & (c ^ d)), 0x5A827999u, SHA1_W(t));
  _Pragma("GCC unroll 20") for (; t < 40; ++t) SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, SHA1_W(t));
  _Pragma("GCC unroll 20") for (; t < 60; ++t)
      SHA1_STEP((b & c) | (d & (b | c)), 0x8F1BBCDCu, SHA1_W(t));
  _Pragma("GCC unroll 20") for (; t < 80; ++t) SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, SHA1_W(t));
#undef SHA1_W
#undef SHA1_STEP

  // The result is added to the incoming state, not stored over it, so `h` chains from block to
  // block.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1_compress(uint32_t h[5], const uint8_t block[64]) {
  uint32_t w[16];
  // Assembling words by shifts gives the same result on any host byte order and needs no
  // alignment: 01 02 03 04 becomes 0x01020304.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
           uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
  sha1_compress_words(h, w);
}

namespace {

void SHA1ProcessMessageBlock(SHA1Context* context) {
  sha1_compress(context->Intermediate_Hash, context->Message_Block);
  context->Message_Block_Index = 0;
}

// Appends 0x80, zeros and the 64-bit big-endian bit length, compressing one
// or two blocks.
void SHA1PadMessage(SHA1Context* context) {
  // SHA1Input empties a full buffer at once, so the index is at most 63 here and the marker byte
  // fits.
  int idx = context->Message_Block_Index;
  context->Message_Block[idx++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes buffered the marker brings idx to 56 and one
  // block is enough; with 56 it is 57, so this block is zero-filled and the length goes into a
  // second one.
  if (idx > 56) {
    std::memset(context->Message_Block + idx, 0, (size_t)(64 - idx));
    SHA1ProcessMessageBlock(context);
    idx = 0;
  }
  std::memset(context->Message_Block + idx, 0, (size_t)(56 - idx));
  const uint32_t hi = context->Length_High, lo = context->Length_Low;
  uint8_t* p = context->Message_Block + 56;
  p[0] = uint8_t(hi >> 24);
  p[1] = uint8_t(hi >> 16);
  p[2] = uint8_t(hi >> 8);
  p[3] = uint8_t(hi);
  p[4] = uint8_t(lo >> 24);
  p[5] = uint8_t(lo >> 16);
  p[6] = uint8_t(lo >> 8);
  p[7] = uint8_t(lo);
  SHA1ProcessMessageBlock(context);
}

}  // namespace

int SHA1Reset(SHA1Context* context) {
  if (!context) return shaNull;
  context->Length_Low = 0;
  context->Length_High = 0;
  context->Message_Block_Index = 0;
  context->Intermediate_Hash[0] = 0x67452301u;
  context->Intermediate_Hash[1] = 0xEFCDAB89u;
  context->Intermediate_Hash[2] = 0x98BADCFEu;
  context->Intermediate_Hash[3] = 0x10325476u;
  context->Intermediate_Hash[4] = 0xC3D2E1F0u;
  context->Computed = 0;
  context->Corrupted = 0;
  return shaSuccess;
}

int SHA1Input(SHA1Context* context, const uint8_t* message_array, unsigned length) {
  if (length == 0) return shaSuccess;
  if (!context || !message_array) return shaNull;
  // Recording the error also makes a later SHA1Result return 3 instead of the digest, until
  // SHA1Reset.
  if (context->Computed) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }
  if (context->Corrupted) return context->Corrupted;
  while (length > 0) {
    int idx = context->Message_Block_Index;
    // Allowed only with an empty buffer, or bytes would be hashed out of order. With 150 bytes,
    // 128 are compressed here and 22 are buffered on the next pass.
    if (idx == 0 && length >= 64) {
      // Whole blocks go straight to the compression function.
      unsigned chunk = length & ~63u;
      for (unsigned off = 0; off < chunk; off += 64)
        sha1_compress(context->Intermediate_Hash, message_array + off);
      message_array += chunk;
      length -= chunk;
      // 64-bit bit count: add chunk * 8, carrying into the high half.
      uint64_t bits = (uint64_t)chunk * 8u;
      uint64_t total = ((uint64_t)context->Length_High << 32 | context->Length_Low);
      uint64_t sum = total + bits;
      // A wrapped 64-bit sum is smaller than the old total. The hash words have already moved on
      // by then, so the recorded error is what keeps SHA1Result from handing out a digest.
      if (sum < total) {
        context->Corrupted = 1;  // message too long
        return 1;
      }
      context->Length_Low = (uint32_t)sum;
      context->Length_High = (uint32_t)(sum >> 32);
      continue;
    }
    // Tops up the buffer: at index 60 with 10 bytes left, 4 complete the block and 6 start the
    // next.
    unsigned take = 64u - (unsigned)idx;
    if (take > length) take = length;
    std::memcpy(context->Message_Block + idx, message_array, take);
    context->Message_Block_Index = (int_least16_t)(idx + (int)take);
    message_array += take;
    length -= take;
    uint64_t total = ((uint64_t)context->Length_High << 32 | context->Length_Low);
    uint64_t sum = total + (uint64_t)take * 8u;
    if (sum < total) {
      context->Corrupted = 1;
      return 1;
    }
    context->Length_Low = (uint32_t)sum;
    context->Length_High = (uint32_t)(sum >> 32);
    if (context->Message_Block_Index == 64) SHA1ProcessMessageBlock(context);
  }
  return shaSuccess;
}

int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]) {
  if (!context || !Message_Digest) return shaNull;
  if (context->Corrupted) return context->Corrupted;
  // After padding, the hash words are the digest itself, so a repeated call skips this step and
  // just writes them out again.
  if (!context->Computed) {
    SHA1PadMessage(context);
    std::memset(context->Message_Block, 0, sizeof context->Message_Block);
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Computed = 1;
  }
  // The top byte of each word goes first: i = 5 takes word 1 shifted right by 16.
  for (int i = 0; i < SHA1HashSize; ++i)
    Message_Digest[i] = uint8_t(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
  return shaSuccess;
}
