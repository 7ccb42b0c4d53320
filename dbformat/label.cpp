#include "label.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "size_table.h"

namespace dbformat {

bool DecodeLabel(const uint8_t* data, size_t size, Label* out) {
  if (data == nullptr || size < kLabelDataSize) return false;
  Label l;
  const bool le = data[kLabelByteOrderOffset] != 0;
  l.little_endian = le;
  l.volume_count = LoadU16(data + kLabelVolumeCountOffset, le);
  l.flags = LoadU16(data + kLabelFlagsOffset, le);
  l.encrypted = (l.flags & kLabelFlagEncrypted) != 0;
  l.size_index = LoadU32(data + kLabelSizeIndexOffset, le);
  const SizeConstants* sc = LookupSizeConstants(l.size_index);
  l.block_size = sc ? sc->BLSize : 0;
  l.num_maps = LoadU32(data + kLabelNumMapsOffset, le);
  l.last_block = LoadU32(data + kLabelLastBlockOffset, le);

  l.dir_name_field = LoadU16(data + kLabelDirNameLengthOffset, le);
  l.dir_name_wide = l.dir_name_field > kMaxNarrowDirNameLength;
  l.dir_name_chars = l.dir_name_wide ? (l.dir_name_field & 0xFFu) : l.dir_name_field;
  l.dir_name_bytes = l.dir_name_chars * (l.dir_name_wide ? 2u : 1u);
  std::memcpy(l.dir_name.data(), data + kLabelDirNameOffset, l.dir_name_bytes);

  l.key_id_header = LoadU16(data + kLabelKeyIdHeaderOffset, le);
  l.key_id_len = std::min<size_t>(l.key_id_header & kCountedStringCountMask, kMaxKeyIdLength);
  std::memcpy(l.key_id.data(), data + kLabelKeyIdOffset, l.key_id_len);

  *out = l;
  return true;
}

}  // namespace dbformat
