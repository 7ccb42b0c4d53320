// Fixed layout of database blocks: the generic block header, the block
// types, the node word of pointer/data/directory blocks, the map block and
// the mirror information block. All offsets are byte offsets within a block;
// multi-byte fields are in the file's byte order.
#ifndef ZAN_DBFORMAT_BLOCK_LAYOUT_H_
#define ZAN_DBFORMAT_BLOCK_LAYOUT_H_

#include <cstddef>
#include <cstdint>

namespace dbformat {

// ---- Generic block header (28 bytes) ----
inline constexpr size_t kBlockHeaderSize = 28;
inline constexpr size_t kDataLengthOffset = 0;  // 4 bytes: node area is [28, 28 + length)
inline constexpr size_t kBlockTypeOffset = 4;   // 1 byte
// Multi-byte header fields after the type byte: {offset, width}.
struct FieldPlace {
  size_t offset;
  size_t width;
};
inline constexpr FieldPlace kHeaderFields[] = {{6, 2}, {8, 4}, {12, 4}, {16, 4}, {20, 2}};
// In a big string block: the order the converter last gave the block.
inline constexpr size_t kBigStringMarkerOffset = 24;
inline constexpr uint8_t kMarkerBigEndian = 0xAA;
inline constexpr uint8_t kMarkerLittleEndian = 0xBB;

// ---- Block types (byte 4) ----
inline constexpr uint8_t kTypePointer2 = 2;
inline constexpr uint8_t kTypePointer6 = 6;
inline constexpr uint8_t kTypePointer66 = 66;
inline constexpr uint8_t kTypePointer70 = 70;
inline constexpr uint8_t kTypeData = 8;
inline constexpr uint8_t kTypeDirectory = 9;
inline constexpr uint8_t kTypeMirrorInfo = 17;
inline constexpr uint8_t kTypeBigString = 24;

inline constexpr bool IsPointerType(uint8_t type) {
  return type == kTypePointer2 || type == kTypePointer6 || type == kTypePointer66 ||
         type == kTypePointer70;
}

// ---- Node word ----
// Every node of a pointer, data or directory block starts with a 32-bit
// word giving its pad count P, length L (a multiple of 4) and key length K.
struct NodeShape {
  bool long_form;   // bit 31
  uint32_t pad;     // P
  uint32_t length;  // L
  uint32_t key;     // K
};

inline constexpr uint32_t kNodeBit31 = 0x80000000u;

inline constexpr NodeShape DecodePointerNodeWord(uint32_t w) {
  bool long_form = (w & kNodeBit31) != 0;
  return NodeShape{long_form, w & 3u, long_form ? (w & 0x3FCu) : (w & 0x3Cu),
                   long_form ? ((w >> 22) & 0x1FFu) : ((w >> 12) & 0x3Fu)};
}

inline constexpr NodeShape DecodeDataNodeWord(uint32_t w) {
  return NodeShape{(w & kNodeBit31) != 0, w & 3u, w & 0x1FFCu, (w >> 22) & 0x1FFu};
}

// Value kinds of a data node with bit 31 set (the byte at node offset
// 4 + K + P).
enum ValueKind : uint8_t {
  kValueWords32 = 0,     // sequence of 32-bit words
  kValueByteAnd64 = 1,   // one byte, then one 64-bit field
  kValueChars16 = 2,     // sequence of 16-bit characters
  kValueBytes3 = 3,      // bytes only
  kValueBigString4 = 4,  // 32-bit field, then 32-bit big string block numbers (8-bit chars)
  kValueBigString5 = 5,  // as 4, the big string blocks hold 16-bit chars
  kValueBigString6 = 6,  // as 4
  kValueBytes7 = 7,      // bytes only
  kValue64 = 8,          // one 64-bit field
  kMaxValueKind = 8,
};

// Directory node: two 32-bit fields at node offset P + K + 7 and P + K + 11.
inline constexpr size_t kDirFieldDelta1 = 7;
inline constexpr size_t kDirFieldDelta2 = 11;

// ---- Map and map-area blocks ----
inline constexpr size_t kMapFieldOffsets[] = {0, 28, 44, 48, 52, 56};
inline constexpr size_t kMapAllInUseOffset = 28;  // 0: every block of the range is in use
inline constexpr size_t kMapLetterOffset = 40;
inline constexpr uint8_t kMapLetter = 'm';
inline constexpr size_t kMapWordsOffset = 132;  // 32-bit words from here to the end

// Offset of the bitmap in a map block of `block_size` bytes.
inline constexpr size_t MapBitmapOffset(uint32_t block_size) {
  return static_cast<size_t>(block_size / 4096) * 128 + 128;
}

// ---- Mirror information block (type 17, no generic header) ----
inline constexpr size_t kMirrorVersionOffset = 32;  // `mibver`, 32-bit
// Multi-byte fields of a version 2 block.
inline constexpr FieldPlace kMirrorFields[] = {{32, 4},  {36, 4},  {40, 8},  {48, 8},
                                               {820, 4}, {864, 8}, {872, 4}, {876, 4},
                                               {880, 8}, {888, 4}, {892, 4}, {896, 8}};
// Version 1 -> 2: these 80 bytes move 4 bytes up.
inline constexpr size_t kMirrorV1MoveFrom = 860;
inline constexpr size_t kMirrorV1MoveTo = 864;
inline constexpr size_t kMirrorV1MoveLength = 80;
// Smallest block that holds every mirror field.
inline constexpr size_t kMirrorMinSize = 944;

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BLOCK_LAYOUT_H_
