// Reading and writing multi-byte fields of a database file in either byte
// order. The tools run on little-endian hosts; "native" below means the
// host's order. Callers pass a pointer that has at least `width` readable
// (or writable) bytes; nothing here checks bounds.
#ifndef ZAN_DBFORMAT_BYTE_ORDER_H_
#define ZAN_DBFORMAT_BYTE_ORDER_H_

#include <cstdint>
#include <cstring>

namespace dbformat {

inline uint16_t LoadU16(const uint8_t* p, bool little_endian) {
  return little_endian ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                       : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t LoadU32(const uint8_t* p, bool little_endian) {
  if (little_endian) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t LoadU64(const uint8_t* p, bool little_endian) {
  uint64_t lo = LoadU32(p, little_endian);
  uint64_t hi = LoadU32(p + 4, little_endian);
  return little_endian ? (hi << 32) | lo : (lo << 32) | hi;
}

inline void StoreU16(uint8_t* p, uint16_t v, bool little_endian) {
  if (little_endian) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  } else {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
}

inline void StoreU32(uint8_t* p, uint32_t v, bool little_endian) {
  for (int i = 0; i < 4; ++i) {
    int shift = little_endian ? 8 * i : 8 * (3 - i);
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

inline void StoreU64(uint8_t* p, uint64_t v, bool little_endian) {
  for (int i = 0; i < 8; ++i) {
    int shift = little_endian ? 8 * i : 8 * (7 - i);
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

// Reverses `width` bytes in place (any width).
inline void ReverseBytes(uint8_t* p, size_t width) {
  for (size_t i = 0, j = width; i + 1 < j; ++i, --j) {
    uint8_t t = p[i];
    p[i] = p[j - 1];
    p[j - 1] = t;
  }
}

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BYTE_ORDER_H_
