/*
 * Decodes the label block into native values and finds wide strings too long for their slots.
 * DecodeLabel learns the byte order from a single byte, then reads the other fields through a
 * ByteReader set to that order. FindOverlongLabelString works on the decoded lengths alone and
 * takes its limits from LabelStringSlot.
 */
#include "label.h"

#include <algorithm>
#include <cstring>

#include "byte_reader.h"
#include "size_table.h"

namespace dbformat {

// Any offset other than the first two gets the key ID's limit.
size_t LabelStringSlot(size_t offset) {
  switch (offset) {
    case kLabelDirNameLengthOffset:
      return kLabelDirNameSlot;
    case kLabelCountedStringOffset:
      return kLabelCountedStringSlot;
    default:
      return kMaxKeyIdLength;
  }
}

bool FindOverlongLabelString(const Label& l, OverlongLabelString* out) {
  struct Wide {
    const char* name;
    size_t offset;
    bool wide;
    uint32_t chars;
  };
  const Wide strings[] = {
      {"manager directory name", kLabelDirNameLengthOffset, l.dir_name_wide, l.dir_name_chars},
      {"counted string", kLabelCountedStringOffset,
       (l.counted_string_header & kCountedStringWide) != 0,
       static_cast<uint32_t>(l.counted_string_header & kCountedStringCountMask)},
      {"key ID", kLabelKeyIdHeaderOffset, (l.key_id_header & kCountedStringWide) != 0,
       static_cast<uint32_t>(l.key_id_header & kCountedStringCountMask)},
  };
  for (const Wide& w : strings) {
    // Narrow strings are passed over. The counted string's slot is 126 bytes, so 63 wide
    // characters fit and 64 are reported.
    if (w.wide && 2ull * w.chars > LabelStringSlot(w.offset)) {
      *out = OverlongLabelString{w.name, w.offset, w.chars};
      return true;
    }
  }
  return false;
}

bool DecodeLabel(const uint8_t* data, size_t size, Label* out) {
  if (data == nullptr || size < kLabelDataSize) return false;
  // Only the label data is read, whatever follows it.
  ByteReader r(data, kLabelDataSize);
  // Filled locally and copied out at the end, so a failed call leaves *out as it was.
  Label l;
  uint8_t order = 0;
  // Must come before the multi-byte reads, which depend on the order it sets. The results of the
  // reads go untested because the fixed offsets lie within the 4096 bytes of the reader.
  r.U8At(kLabelByteOrderOffset, &order);
  l.little_endian = order != 0;
  r.set_little_endian(l.little_endian);
  r.U16At(kLabelVolumeCountOffset, &l.volume_count);
  r.U16At(kLabelFlagsOffset, &l.flags);
  l.encrypted = (l.flags & kLabelFlagEncrypted) != 0;
  r.U32At(kLabelSizeIndexOffset, &l.size_index);
  const SizeConstants* sc = LookupSizeConstants(l.size_index);
  l.block_size = sc ? sc->BLSize : 0;
  r.U32At(kLabelNumMapsOffset, &l.num_maps);
  r.U32At(kLabelLastBlockOffset, &l.last_block);

  r.U16At(kLabelDirNameLengthOffset, &l.dir_name_field);
  // A field of 0x0105 (261) is above 255, so it means 5 wide characters, 10 bytes. The largest
  // results, 255 narrow or 510 wide bytes, fit dir_name.
  l.dir_name_wide = l.dir_name_field > kMaxNarrowDirNameLength;
  l.dir_name_chars = l.dir_name_wide ? (l.dir_name_field & 0xFFu) : l.dir_name_field;
  l.dir_name_bytes = l.dir_name_chars * (l.dir_name_wide ? 2u : 1u);
  const uint8_t* name = nullptr;
  if (r.BytesAt(kLabelDirNameOffset, l.dir_name_bytes, &name))
    std::memcpy(l.dir_name.data(), name, l.dir_name_bytes);

  r.U16At(kLabelCountedStringOffset, &l.counted_string_header);
  r.U16At(kLabelKeyIdHeaderOffset, &l.key_id_header);
  // The mask drops the wide bit, and the cap keeps the copy within key_id: a header of 100 gives
  // 63.
  l.key_id_len = std::min<size_t>(l.key_id_header & kCountedStringCountMask, kMaxKeyIdLength);
  const uint8_t* id = nullptr;
  if (r.BytesAt(kLabelKeyIdOffset, l.key_id_len, &id))
    std::memcpy(l.key_id.data(), id, l.key_id_len);

  *out = l;
  return true;
}

}  // namespace dbformat
