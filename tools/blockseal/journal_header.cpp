/*
 * Recognizes a journal's header block, decodes its fields and rewrites its key fields inside the
 * caller's buffer. The magic fixes the byte order; decoding reports it in little_endian, and both
 * writers need it again as an argument so that the stored numbers keep that order.
 */
#include "journal_header.h"

#include <cstring>

#include "byte_order.h"
#include "byte_reader.h"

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
  // Covers every offset read below (340 + 63 = 403 bytes), which is why the results of the reads
  // are not tested.
  if (len < kJrnHeaderFieldsEnd) return false;
  dbformat::ByteReader r(buf, len);
  const uint8_t* magic = nullptr;
  uint32_t block_size = 0;
  r.BytesAt(kJrnMagicOffset, kMagicLength, &magic);
  r.U32At(kJrnBlockSizeOffset, &block_size);  // taken as little-endian
  bool little;
  if (std::memcmp(magic, kMagicLittle, kMagicLength) == 0 && block_size == kJournalBlockSize) {
    // 65536 stored big-endian is the bytes 00 01 00 00, which the little-endian read above turns
    // into 256.
    little = true;
  } else if (std::memcmp(magic, kMagicBig, kMagicLength) == 0 && block_size == 256) {
    little = false;
  } else {
    return false;
  }
  r.set_little_endian(little);
  journal_header h;
  h.little_endian = little;
  r.U16At(kJrnVersionOffset, &h.version);
  r.U32At(kJrnEndOffsetOffset, &h.end_offset);
  r.U32At(kJrnSubBlockSizeOffset, &h.subblock_size);
  r.U32At(kJrnKeyIdLengthOffset, &h.key_id_len);
  r.BytesAt(kJrnKeyIdOffset, kJournalMaxKeyId, &h.key_id);
  *out = h;
  return true;
}

bool subblock_size_usable(uint32_t size) {
  // Zero must be ruled out first because the last test divides by size. 2048 passes, 32 to a
  // block; 48 is a multiple of 16 but leaves 16 bytes over.
  return size != 0 && size % 16 == 0 && kJournalBlockSize % size == 0;
}

void set_journal_key(unsigned char* buf, bool little_endian, const unsigned char* key_id,
                     int key_id_len) {
  unsigned char* dst = buf + kJrnKeyIdOffset;
  int i = 0;
  for (; i < key_id_len && key_id[i] != 0; ++i) dst[i] = key_id[i];
  // With length 5 and the ID bytes a, b, NUL, c, d, the field becomes a, b and three NULs, and the
  // stored length is still 5.
  for (; i < key_id_len; ++i) dst[i] = 0;
  StoreU32(buf + kJrnSubBlockSizeOffset, kJournalSubBlockSize, little_endian);
  StoreU32(buf + kJrnKeyIdLengthOffset, static_cast<uint32_t>(key_id_len), little_endian);
}

void clear_journal_key(unsigned char* buf, bool little_endian) {
  StoreU32(buf + kJrnKeyIdLengthOffset, 0, little_endian);
}
