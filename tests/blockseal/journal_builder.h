// Journal files for tests: a 65536-byte header block and data blocks with
// recognizable content.
#pragma once

#include <cstdint>
#include <string>

namespace blockseal_test {

struct JournalLayout {
  bool little_endian = true;
  uint16_t version = 11;
  uint32_t data_blocks = 3;
  // Offset where the journal's data ends; by default inside the last block.
  int64_t end_offset = -1;
  uint32_t block_size_field = 65536;
  uint32_t subblock_size = 0;
  std::string key_id;       // non-empty: the header names this key
  size_t partial_tail = 0;  // bytes of an incomplete block after the last one
};

inline constexpr size_t kJrnBlock = 65536;

// Builds the file's bytes. Data block b is filled with a pattern that
// depends on b, with one all-zero 2048-byte sub-block in block 1.
std::string MakeJournal(const JournalLayout& layout);

// Field access in the journal's byte order.
uint32_t JrnU32(const std::string& file, size_t offset, bool little_endian);

}  // namespace blockseal_test
