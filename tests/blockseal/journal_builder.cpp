/*
 * Builds a journal in memory and reads its 4-byte fields back. The header is filled with a pattern
 * before the fields are put over it, so the order matters.
 */
#include "journal_builder.h"

#include "put_field.h"

namespace blockseal_test {

std::string MakeJournal(const JournalLayout& layout) {
  size_t blocks = layout.data_blocks + 1;
  std::string file(blocks * kJrnBlock + layout.partial_tail, '\0');
  // Header: every byte set, so that a test sees which ones change.
  for (size_t i = 0; i < kJrnBlock; ++i) file[i] = static_cast<char>(0x40 + i % 53);
  file.replace(0, 6, layout.little_endian ? "MJRNUX" : "JMNRXU");
  bool le = layout.little_endian;
  Put(&file, 6, layout.version, 2, le);
  // A negative offset selects the default, 1000 bytes into the last data block: with 3 blocks, 3 *
  // 65536 + 1000 = 197608.
  int64_t end = layout.end_offset >= 0
                    ? layout.end_offset
                    : static_cast<int64_t>(layout.data_blocks * kJrnBlock + 1000);
  Put(&file, 12, static_cast<uint32_t>(end), 4, le);
  Put(&file, 32, layout.block_size_field, 4, le);
  Put(&file, 332, layout.subblock_size, 4, le);
  Put(&file, 336, static_cast<uint32_t>(layout.key_id.size()), 4, le);
  file.replace(340, layout.key_id.size(), layout.key_id);
  for (size_t b = 1; b < blocks; ++b) {
    for (size_t i = 0; i < kJrnBlock; ++i)
      file[b * kJrnBlock + i] = static_cast<char>((b * 131 + i * 7 + i / 251) & 0xFF);
  }
  // Must come after the pattern loop, which would overwrite the zeros.
  if (layout.data_blocks >= 1) file.replace(kJrnBlock + 4096, 2048, std::string(2048, '\0'));
  for (size_t i = 0; i < layout.partial_tail; ++i) file[blocks * kJrnBlock + i] = 'T';
  return file;
}

uint32_t JrnU32(const std::string& file, size_t offset, bool little_endian) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher
    // bits.
    uint32_t byte = static_cast<uint8_t>(file[offset + i]);
    v |= little_endian ? byte << (8 * i) : byte << (8 * (3 - i));
  }
  return v;
}

}  // namespace blockseal_test
