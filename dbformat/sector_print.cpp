#include "sector_print.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace dbformat {
namespace {

// Both paths work on the inverted register: ~crc in, ~register out.

constexpr uint32_t kPoly = 0x82F63B78;  // 0x1EDC6F41 reflected

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the register
// contribution of byte b followed by k zero bytes, so that eight bytes are
// folded in with eight independent lookups (slicing-by-8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (kPoly & (0u - (r & 1)));
    t[0][b] = r;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Little-endian, whatever the host: the CRC consumes the lowest byte first.
inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t PortableUpdate(uint32_t r, const uint8_t* p, size_t len) {
  for (; len >= 8; len -= 8, p += 8) {
    const uint64_t w = LoadLe64(p) ^ r;
    r = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; len > 0; --len, ++p) r = (r >> 8) ^ kTables[0][(r ^ *p) & 0xFF];
  return r;
}

#if defined(__x86_64__)

bool HaveSse42() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("sse4.2"))) uint32_t HardwareUpdate(uint32_t r, const uint8_t* p,
                                                          size_t len) {
  uint64_t r64 = r;
  for (; len >= 8; len -= 8, p += 8) r64 = _mm_crc32_u64(r64, Load64(p));
  r = static_cast<uint32_t>(r64);
  for (; len > 0; --len, ++p) r = _mm_crc32_u8(r, *p);
  return r;
}

// `chains` sectors side by side, as independent chains, while at least
// that many are left; returns how many were done. The instruction has a
// latency of several cycles, and processors accept from one to three of
// them every cycle: eight chains keep those that accept more than one busy
// (twice the bytes per second of three chains, measured on one that does)
// and still fit the registers.
// `sector(i)` gives the address of sector i, so that the sectors need not
// lie side by side in memory.
template <size_t chains, typename Sector>
__attribute__((target("sse4.2"))) size_t HardwareChains(Sector sector, size_t n, uint32_t* out) {
  static_assert(kPrintSector % 8 == 0);
  size_t done = 0;
  for (; n - done >= chains; done += chains) {
    const uint8_t* at[chains];
    for (size_t k = 0; k < chains; ++k) at[k] = sector(done + k);
    uint64_t crc[chains];
    for (uint64_t& c : crc) c = 0xFFFFFFFF;
    for (size_t i = 0; i < kPrintSector; i += 8) {
      for (size_t k = 0; k < chains; ++k) crc[k] = _mm_crc32_u64(crc[k], Load64(at[k] + i));
    }
    for (size_t k = 0; k < chains; ++k) out[done + k] = ~static_cast<uint32_t>(crc[k]);
  }
  return done;
}

template <typename Sector>
__attribute__((target("sse4.2"))) void HardwareSectors(Sector sector, size_t n, uint32_t* out) {
  size_t done = HardwareChains<8>(sector, n, out);
  done += HardwareChains<3>([&](size_t i) { return sector(done + i); }, n - done, out + done);
  for (; done < n; ++done) out[done] = ~HardwareUpdate(0xFFFFFFFF, sector(done), kPrintSector);
}

#endif

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t len, uint32_t crc) {
#if defined(__x86_64__)
  if (HaveSse42()) return ~HardwareUpdate(~crc, data, len);
#endif
  return ~PortableUpdate(~crc, data, len);
}

void SectorPrints(const uint8_t* data, size_t len, uint32_t* out) {
  const size_t n = len / kPrintSector;
#if defined(__x86_64__)
  if (HaveSse42()) {
    HardwareSectors([data](size_t i) { return data + i * kPrintSector; }, n, out);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    out[i] = ~PortableUpdate(0xFFFFFFFF, data + i * kPrintSector, kPrintSector);
}

void SectorPrintsOf(const uint8_t* const* sectors, size_t n, uint32_t* out) {
#if defined(__x86_64__)
  if (HaveSse42()) {
    HardwareSectors([sectors](size_t i) { return sectors[i]; }, n, out);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = ~PortableUpdate(0xFFFFFFFF, sectors[i], kPrintSector);
}

uint32_t Crc32cPortableForTest(const uint8_t* data, size_t len, uint32_t crc) {
  return ~PortableUpdate(~crc, data, len);
}

}  // namespace dbformat
