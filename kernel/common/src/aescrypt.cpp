// Single-block AES: the table-driven cipher, the public block calls and the
// run-time choice between the table path and AES-NI.
#include <cpuid.h>

#include <atomic>

#include "aesopt.h"
#include "aestab.h"

namespace {

// B0 is the low-order byte of a word, which aes_load32 fills from the lowest address: for
// 0x44332211, B0 gives 0x11 and B3 gives 0x44. B3 needs no mask because the words are unsigned
// 32-bit.
#define B0(x) ((x)&0xff)
#define B1(x) (((x) >> 8) & 0xff)
#define B2(x) (((x) >> 16) & 0xff)
#define B3(x) ((x) >> 24)

// One forward round: ShiftRows picks byte r of column c + r.
#define FWD_ROUND(T, o0, o1, o2, o3, i0, i1, i2, i3, k)                    \
  o0 = T[0][B0(i0)] ^ T[1][B1(i1)] ^ T[2][B2(i2)] ^ T[3][B3(i3)] ^ (k)[0]; \
  o1 = T[0][B0(i1)] ^ T[1][B1(i2)] ^ T[2][B2(i3)] ^ T[3][B3(i0)] ^ (k)[1]; \
  o2 = T[0][B0(i2)] ^ T[1][B1(i3)] ^ T[2][B2(i0)] ^ T[3][B3(i1)] ^ (k)[2]; \
  o3 = T[0][B0(i3)] ^ T[1][B1(i0)] ^ T[2][B2(i1)] ^ T[3][B3(i2)] ^ (k)[3]

// One inverse round: InvShiftRows picks byte r of column c - r.
#define INV_ROUND(T, o0, o1, o2, o3, i0, i1, i2, i3, k)                    \
  o0 = T[0][B0(i0)] ^ T[1][B1(i3)] ^ T[2][B2(i2)] ^ T[3][B3(i1)] ^ (k)[0]; \
  o1 = T[0][B0(i1)] ^ T[1][B1(i0)] ^ T[2][B2(i3)] ^ T[3][B3(i2)] ^ (k)[1]; \
  o2 = T[0][B0(i2)] ^ T[1][B1(i1)] ^ T[2][B2(i0)] ^ T[3][B3(i3)] ^ (k)[2]; \
  o3 = T[0][B0(i3)] ^ T[1][B1(i2)] ^ T[2][B2(i1)] ^ T[3][B3(i0)] ^ (k)[3]

// AES_IMPL_TABLE or AES_IMPL_AESNI once chosen. Atomic because the block
// converters call the cipher from several threads at once.
std::atomic<int> g_impl{-1};

// Both bits are required because the AES-NI unit is built with SSE4.1 enabled as well. A processor
// without CPUID leaf 1 counts as having neither.
int detect_ni() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c & bit_AES) && (c & bit_SSE4_1) ? 1 : 0;
}

}  // namespace

void aes_table_encrypt_block(const uint32_t* ks, int nr, const unsigned char* in,
                             unsigned char* out) {
  uint32_t s0 = aes_load32(in) ^ ks[0], s1 = aes_load32(in + 4) ^ ks[1];
  uint32_t s2 = aes_load32(in + 8) ^ ks[2], s3 = aes_load32(in + 12) ^ ks[3];
  uint32_t t0, t1, t2, t3;
  // Round key 0 went into the initial XOR, so the rounds start at key 1.
  const uint32_t* k = ks + 4;
  // Rounds go in pairs between the two register sets; 10, 12 and 14 are even
  // so the last full round lands in t.
  for (int r = 1; r < nr - 1; r += 2, k += 8) {
    FWD_ROUND(t_fn, t0, t1, t2, t3, s0, s1, s2, s3, k);
    FWD_ROUND(t_fn, s0, s1, s2, s3, t0, t1, t2, t3, k + 4);
  }
  // With nr = 10 the loop runs for r = 1, 3, 5 and 7, which is eight rounds; this is the ninth,
  // and the tenth below uses t_fl, whose entries hold bare S-box bytes, because the last round has
  // no MixColumns.
  FWD_ROUND(t_fn, t0, t1, t2, t3, s0, s1, s2, s3, k);
  k += 4;
  FWD_ROUND(t_fl, s0, s1, s2, s3, t0, t1, t2, t3, k);
  // Output is written only after all of the input has been read, so in and out may be the same
  // block.
  aes_store32(out, s0);
  aes_store32(out + 4, s1);
  aes_store32(out + 8, s2);
  aes_store32(out + 12, s3);
}

void aes_table_decrypt_block(const uint32_t* ks, int nr, const unsigned char* in,
                             unsigned char* out) {
  // Decryption walks the schedule from its last round key back to key 0. Keys 1 to nr - 1 must
  // already have been through InvMixColumns, so an encryption schedule does not work here.
  const uint32_t* k = ks + 4 * nr;
  uint32_t s0 = aes_load32(in) ^ k[0], s1 = aes_load32(in + 4) ^ k[1];
  uint32_t s2 = aes_load32(in + 8) ^ k[2], s3 = aes_load32(in + 12) ^ k[3];
  uint32_t t0, t1, t2, t3;
  k -= 4;
  for (int r = nr - 1; r > 1; r -= 2, k -= 8) {
    INV_ROUND(t_in, t0, t1, t2, t3, s0, s1, s2, s3, k);
    INV_ROUND(t_in, s0, s1, s2, s3, t0, t1, t2, t3, k - 4);
  }
  INV_ROUND(t_in, t0, t1, t2, t3, s0, s1, s2, s3, k);
  k -= 4;
  INV_ROUND(t_il, s0, s1, s2, s3, t0, t1, t2, t3, k);
  aes_store32(out, s0);
  aes_store32(out + 4, s1);
  aes_store32(out + 8, s2);
  aes_store32(out + 12, s3);
}

int aes_ni_available(void) {
  // The static is initialised once even when threads arrive together, so CPUID is queried a single
  // time.
  static const int available = detect_ni();
  return available;
}

bool aes_using_ni() {
  // Relaxed order is enough because the flag publishes no other data, and threads that both find
  // -1 detect the same processor.
  int impl = g_impl.load(std::memory_order_relaxed);
  if (impl < 0) {
    impl = aes_ni_available() ? AES_IMPL_AESNI : AES_IMPL_TABLE;
    g_impl.store(impl, std::memory_order_relaxed);
  }
  return impl == AES_IMPL_AESNI;
}

// A refused request returns -1 and leaves the current choice as it was. Existing schedules stay
// usable after a switch, since both paths share one layout.
int aes_set_impl(int impl) {
  switch (impl) {
    case AES_IMPL_AUTO:
      g_impl = aes_ni_available() ? AES_IMPL_AESNI : AES_IMPL_TABLE;
      return 0;
    case AES_IMPL_TABLE:
      g_impl = AES_IMPL_TABLE;
      return 0;
    case AES_IMPL_AESNI:
      if (!aes_ni_available()) return -1;
      g_impl = AES_IMPL_AESNI;
      return 0;
    default:
      return -1;
  }
}

int aes_get_impl(void) { return aes_using_ni() ? AES_IMPL_AESNI : AES_IMPL_TABLE; }

// Nothing to generate at run time: the tables are compile-time constants.
void gen_tabs(void) {}

int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_enc_schedule* cx) {
  // The round count comes from the schedule itself; an unusable one returns -1 with out untouched.
  int nr = aes_rounds(cx->inf);
  if (nr == 0) return -1;
  if (aes_using_ni())
    aesni_encrypt_blocks(cx->ks, nr, in, out, 1);
  else
    aes_table_encrypt_block(cx->ks, nr, in, out);
  return 0;
}

int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_dec_schedule* cx) {
  int nr = aes_rounds(cx->inf);
  if (nr == 0) return -1;
  if (aes_using_ni())
    aesni_decrypt_blocks(cx->ks, nr, in, out, 1);
  else
    aes_table_decrypt_block(cx->ks, nr, in, out);
  return 0;
}
