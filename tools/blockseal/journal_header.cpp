#include "journal_header.h"

#include <cstring>

#include "byte_order.h"

using dbformat::LoadU16;
using dbformat::LoadU32;
using dbformat::StoreU32;

namespace {
const char kMagicLittle[] = "MJRNUX";
const char kMagicBig[] = "JMNRXU";
constexpr size_t kMagicLength = 6;
}  // namespace

bool has_journal_magic(const unsigned char* buf, size_t len) {
  if (len < kMagicLength) return false;
  return std::memcmp(buf, kMagicLittle, kMagicLength) == 0 ||
         std::memcmp(buf, kMagicBig, kMagicLength) == 0;
}

bool decode_journal_header(const unsigned char* buf, size_t len, journal_header* out) {
  if (len < kJrnHeaderFieldsEnd) return false;
  uint32_t block_size = LoadU32(buf + kJrnBlockSizeOffset, true);
  bool little;
  if (std::memcmp(buf, kMagicLittle, kMagicLength) == 0 && block_size == kJournalBlockSize) {
    little = true;
  } else if (std::memcmp(buf, kMagicBig, kMagicLength) == 0 && block_size == 256) {
    little = false;
  } else {
    return false;
  }
  out->little_endian = little;
  out->version = LoadU16(buf + kJrnVersionOffset, little);
  out->end_offset = LoadU32(buf + kJrnEndOffsetOffset, little);
  out->subblock_size = LoadU32(buf + kJrnSubBlockSizeOffset, little);
  out->key_id_len = LoadU32(buf + kJrnKeyIdLengthOffset, little);
  out->key_id = buf + kJrnKeyIdOffset;
  return true;
}

bool subblock_size_usable(uint32_t size) {
  return size != 0 && size % 16 == 0 && kJournalBlockSize % size == 0;
}

void set_journal_key(unsigned char* buf, bool little_endian, const unsigned char* key_id,
                     int key_id_len) {
  unsigned char* dst = buf + kJrnKeyIdOffset;
  int i = 0;
  for (; i < key_id_len && key_id[i] != 0; ++i) dst[i] = key_id[i];
  for (; i < key_id_len; ++i) dst[i] = 0;
  StoreU32(buf + kJrnSubBlockSizeOffset, kJournalSubBlockSize, little_endian);
  StoreU32(buf + kJrnKeyIdLengthOffset, static_cast<uint32_t>(key_id_len), little_endian);
}

void clear_journal_key(unsigned char* buf, bool little_endian) {
  StoreU32(buf + kJrnKeyIdLengthOffset, 0, little_endian);
}
