// The label block (block 1) of a database file: field offsets and a decoder
// that turns the first 4096 bytes into native values.
#ifndef ZAN_DBFORMAT_LABEL_H_
#define ZAN_DBFORMAT_LABEL_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace dbformat {

// Only the first 4096 bytes of block 1 carry label data.
inline constexpr size_t kLabelDataSize = 4096;

inline constexpr size_t kLabelHeaderWordOffset = 0;        // 4 bytes
inline constexpr size_t kLabelWordOffset = 1024;           // 2 bytes
inline constexpr size_t kLabelByteOrderOffset = 1026;      // 2 bytes; byte 1026 != 0: little-endian
inline constexpr size_t kLabelVolumeCountOffset = 1030;    // 2 bytes; above 1: multivolume
inline constexpr size_t kLabelFlagsOffset = 1056;          // 2 bytes
inline constexpr size_t kLabelNumMapsOffset = 1064;        // 4 bytes
inline constexpr size_t kLabelSizeIndexOffset = 1100;      // 4 bytes
inline constexpr size_t kLabelLastBlockOffset = 1112;      // 4 bytes
inline constexpr size_t kLabelDirNameLengthOffset = 1532;  // 2 bytes
inline constexpr size_t kLabelDirNameOffset = 1534;
inline constexpr size_t kLabelCountedStringOffset = 1792;  // 2-byte header + characters
inline constexpr size_t kLabelKeyIdHeaderOffset = 1920;    // 2-byte header
inline constexpr size_t kLabelKeyIdOffset = 1922;

// The slots of the label's character strings, in bytes: each string's
// characters must stay within its own slot (the directory name 1534 to 1791,
// the counted string 1794 to 1919, the key ID 1922 to 1984).
inline constexpr size_t kLabelDirNameSlot = kLabelCountedStringOffset - kLabelDirNameOffset;
inline constexpr size_t kLabelCountedStringSlot =
    kLabelKeyIdHeaderOffset - (kLabelCountedStringOffset + 2);

inline constexpr uint16_t kLabelFlagEncrypted = 0x0800;
inline constexpr uint16_t kCountedStringWide = 0x8000;  // header bit 15: 16-bit characters
inline constexpr uint16_t kCountedStringCountMask = 0x7FFF;
inline constexpr size_t kMaxKeyIdLength = 63;
inline constexpr uint16_t kMaxNarrowDirNameLength = 255;

// Every 2- and 4-byte label field that the byte-order converter reverses
// (the fixed ones; character strings are handled separately).
inline constexpr size_t kLabelU16Fields[] = {1024, 1026, 1030, 1056, 1058, 1080, 1532};
inline constexpr size_t kLabelU32Fields[] = {0,    1036, 1040, 1044, 1048, 1052, 1064, 1068, 1096,
                                             1100, 1108, 1112, 1116, 1120, 1124, 1128, 1132, 1136};

// The label fields that the tools use, in native form.
struct Label {
  bool little_endian = false;
  uint16_t volume_count = 0;
  uint16_t flags = 0;
  bool encrypted = false;  // flags & kLabelFlagEncrypted
  uint32_t size_index = 0;
  uint32_t block_size = 0;  // 0 when size_index has no table row (above 5)
  uint32_t num_maps = 0;
  uint32_t last_block = 0;
  // Manager directory name: the raw length field; up to 255 it is the byte
  // count of an 8-bit name, above 255 the name is 16-bit characters and the
  // low byte is their count.
  uint16_t dir_name_field = 0;
  bool dir_name_wide = false;
  uint32_t dir_name_chars = 0;
  size_t dir_name_bytes = 0;  // bytes copied into dir_name
  std::array<uint8_t, 510> dir_name{};
  // Key ID: the raw header at 1920 (valid for an encrypted database when it
  // is 1 to 63, which implies bit 15 clear) and up to 63 bytes of the ID.
  uint16_t key_id_header = 0;
  // The header of the counted string at 1792 (bit 15: 16-bit characters).
  uint16_t counted_string_header = 0;
  size_t key_id_len = 0;  // bytes copied into key_id: min(header & 0x7FFF, 63)
  std::array<uint8_t, kMaxKeyIdLength> key_id{};

  bool KeyIdLengthValid() const { return key_id_header >= 1 && key_id_header <= kMaxKeyIdLength; }
};

// A character string of the label that names more characters than its slot
// holds: a damaged label, which must not be converted.
struct OverlongLabelString {
  const char* name;  // "manager directory name", "counted string" or "key ID"
  size_t offset;     // of its length field
  uint32_t chars;    // characters it names
};

// True when one of the 16-bit character strings of `label` (the ones the
// byte-order converter reverses character by character) names more
// characters than its slot holds; *out then says which.
bool FindOverlongLabelString(const Label& label, OverlongLabelString* out);

// Slot size in bytes of the string whose length field is at `offset`
// (kLabelDirNameLengthOffset, kLabelCountedStringOffset or
// kLabelKeyIdHeaderOffset).
size_t LabelStringSlot(size_t offset);

// Decodes the label from `data`, which must hold at least kLabelDataSize
// bytes (the first 4096 bytes of the file). Returns false, leaving `out`
// untouched, when `size` is smaller. The buffer is not changed. Every field
// is read in the file's byte order, which byte 1026 decides.
bool DecodeLabel(const uint8_t* data, size_t size, Label* out);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_LABEL_H_
