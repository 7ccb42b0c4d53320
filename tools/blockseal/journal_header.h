// The header block (block 0) of a journal file: the fields blockseal uses,
// read and written in the journal's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Journals are made of 65536-byte blocks; block 0 is the header.
inline constexpr size_t kJournalBlockSize = 65536;
// Sub-block size of every journal this program encrypts.
inline constexpr uint32_t kJournalSubBlockSize = 2048;
// Longest key ID a journal header can name.
inline constexpr uint32_t kJournalMaxKeyId = 63;

inline constexpr size_t kJrnMagicOffset = 0;           // 6 characters
inline constexpr size_t kJrnVersionOffset = 6;         // 2 bytes
inline constexpr size_t kJrnEndOffsetOffset = 12;      // 4 bytes
inline constexpr size_t kJrnBlockSizeOffset = 32;      // 4 bytes
inline constexpr size_t kJrnSubBlockSizeOffset = 332;  // 4 bytes
inline constexpr size_t kJrnKeyIdLengthOffset = 336;   // 4 bytes
inline constexpr size_t kJrnKeyIdOffset = 340;         // up to 63 bytes
// Bytes of the header that the fields above occupy.
inline constexpr size_t kJrnHeaderFieldsEnd = kJrnKeyIdOffset + kJournalMaxKeyId;

struct journal_header {
  bool little_endian = true;
  uint16_t version = 0;
  uint32_t end_offset = 0;
  uint32_t subblock_size = 0;
  uint32_t key_id_len = 0;                // as stored; 0 when not encrypted
  const unsigned char* key_id = nullptr;  // points into the decoded buffer
};

// True when the first `len` bytes start with either journal magic.
bool has_journal_magic(const unsigned char* buf, size_t len);

// Recognizes a journal header in `buf` (at least kJrnHeaderFieldsEnd bytes):
// "MJRNUX" with a block size of 65536 (little-endian), or "JMNRXU" with the
// block size stored big-endian. Returns false for anything else.
bool decode_journal_header(const unsigned char* buf, size_t len, journal_header* out);

// True when sub-blocks of `size` bytes tile a journal block exactly in whole
// AES blocks, so an encrypted journal of that size can be decrypted.
bool subblock_size_usable(uint32_t size);

// Header changes, in the journal's byte order. For an operation that
// encrypts: the new key ID at 340 (stopping at a NUL byte and padding that
// length with NULs), sub-block size 2048 and the new key ID length.
void set_journal_key(unsigned char* buf, bool little_endian, const unsigned char* key_id,
                     int key_id_len);
// For decryption only: the key ID length becomes 0; the rest stays.
void clear_journal_key(unsigned char* buf, bool little_endian);
