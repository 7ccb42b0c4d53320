/*
 * Builds database images in memory for the tests and reads 16-bit label fields back out of them.
 * MakeDatabase fills the blocks from 2 on with a pattern, then writes the label into block 1 in
 * the layout's byte order. LabelU16 recovers that order from byte 1026, so callers need not pass
 * it.
 */
#include "db_builder.h"

#include "put_field.h"

namespace blockseal_test {

uint32_t BlockSizeOf(uint32_t size_index) { return 2048u << size_index; }

std::string MakeDatabase(const DbLayout& layout) {
  // An index above 5 falls back to 4096-byte blocks, while the label still stores the index as
  // given.
  uint32_t bs = layout.size_index <= 5 ? BlockSizeOf(layout.size_index) : 4096;
  std::string file(static_cast<size_t>(bs) * layout.blocks, '\0');
  for (uint32_t b = 2; b <= layout.blocks; ++b) {
    if (layout.zero_blocks.count(b)) continue;
    size_t base = static_cast<size_t>(b - 1) * bs;
    // Neighbouring bytes differ by 3 modulo 256, so no block filled here is all zeros.
    for (size_t i = 0; i < bs; ++i) file[base + i] = static_cast<char>((b * 29 + i * 3) & 0xFF);
  }
  bool le = layout.little_endian;
  Put(&file, 1024, 0x1234, 2, le);
  Put(&file, 1026, 0x0001, 2, le);  // low byte non-zero: byte 1026 tells the order
  Put(&file, 1030, layout.volume_count, 2, le);
  Put(&file, 1056, layout.flags, 2, le);
  Put(&file, 1064, 1, 4, le);
  Put(&file, 1100, layout.size_index, 4, le);
  Put(&file, 1112, layout.blocks, 4, le);
  uint16_t name_field = layout.dir_name_field != 0 ? layout.dir_name_field
                                                   : static_cast<uint16_t>(layout.dir_name.size());
  Put(&file, 1532, name_field, 2, le);
  file.replace(1534, layout.dir_name.size(), layout.dir_name);
  Put(&file, kKeyIdHeaderOffset, layout.key_id_header, 2, le);
  file.replace(kKeyIdOffset, layout.key_id.size(), layout.key_id);
  return file;
}

bool LabelLittleEndian(const std::string& file) { return file[1026] != 0; }

uint16_t LabelU16(const std::string& file, size_t offset) {
  uint16_t a = static_cast<uint8_t>(file[offset]), b = static_cast<uint8_t>(file[offset + 1]);
  return LabelLittleEndian(file) ? static_cast<uint16_t>(a | (b << 8))
                                 : static_cast<uint16_t>((a << 8) | b);
}

}  // namespace blockseal_test
