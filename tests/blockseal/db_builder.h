// Small hand-made database files for tests that need exact control over the
// label (refusals, byte order of the key ID length) or over which blocks
// are all zeros. Only the label fields blockseal reads are filled in; every
// other block holds a recognizable pattern.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace blockseal_test {

struct DbLayout {
  bool little_endian = true;
  uint32_t size_index = 1;  // 1: 4096-byte blocks ... 5: 65536
  uint32_t blocks = 12;     // last block in the label; also blocks in the file
  uint16_t volume_count = 1;
  uint16_t flags = 0x0001;  // an unrelated bit, which must survive
  std::string dir_name = "/data/db1/";
  uint16_t dir_name_field = 0;  // 0: the length of dir_name
  uint16_t key_id_header = 0;   // raw key ID header; 0 with key_id empty
  std::string key_id;
  std::set<uint32_t> zero_blocks = {4, 5};
};

uint32_t BlockSizeOf(uint32_t size_index);

std::string MakeDatabase(const DbLayout& layout);

// Label fields, read in the file's byte order (byte 1026 decides).
bool LabelLittleEndian(const std::string& file);
uint16_t LabelU16(const std::string& file, size_t offset);

inline constexpr size_t kFlagsOffset = 1056;
inline constexpr size_t kKeyIdHeaderOffset = 1920;
inline constexpr size_t kKeyIdOffset = 1922;
inline constexpr uint16_t kEncryptedFlag = 0x0800;

}  // namespace blockseal_test
