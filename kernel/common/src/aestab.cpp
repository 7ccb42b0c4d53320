// The AES tables, computed by the compiler from the field arithmetic of
// FIPS-197 so that no hand-copied constant can be wrong.
#include "aestab.h"

#include <array>

namespace {

using Table = AesTable;

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t ginv(uint8_t x) {
  // x^254 is the multiplicative inverse in GF(2^8), and maps 0 to 0.
  uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = gmul(r, x);
  return x ? r : 0;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t b = ginv(uint8_t(x));
    s[x] = uint8_t(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) s[kSbox[x]] = uint8_t(x);
  return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox();

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

constexpr uint32_t rotl32(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// Builds the four rotations of a table whose first row is f(x).
template <typename F>
constexpr Table rotations(F f) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    uint32_t w = f(uint8_t(x));
    for (int r = 0; r < 4; ++r) t[r][x] = rotl32(w, 8 * r);
  }
  return t;
}

constexpr Table kFn = rotations([](uint8_t x) {
  uint8_t s = kSbox[x];
  return word(gmul(s, 2), s, s, gmul(s, 3));
});
constexpr Table kFl = rotations([](uint8_t x) { return word(kSbox[x], 0, 0, 0); });
constexpr Table kIn = rotations([](uint8_t x) {
  uint8_t s = kInvSbox[x];
  return word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
});
constexpr Table kIl = rotations([](uint8_t x) { return word(kInvSbox[x], 0, 0, 0); });
constexpr Table kIm =
    rotations([](uint8_t x) { return word(gmul(x, 14), gmul(x, 9), gmul(x, 13), gmul(x, 11)); });

// Spot checks against FIPS-197 (S-box entries and the xtime example).
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && gmul(0x57, 0x13) == 0xfe);

}  // namespace

constinit const AesTable t_fn = kFn;
constinit const AesTable t_fl = kFl;
constinit const AesTable t_in = kIn;
constinit const AesTable t_il = kIl;
constinit const AesTable t_im = kIm;
constinit const std::array<uint32_t, 10> t_rc = {1, 2, 4, 8, 16, 32, 64, 128, 27, 54};
