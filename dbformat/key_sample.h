// Whether a key is the one a part of a file is encrypted under, asked of
// the file's bytes alone: a unit that is encrypted, or decrypted with a key
// it was not encrypted with, has the byte counts of random data, while
// database blocks and journal records do not. The key ID a label or header
// names cannot tell: another keyfile may hold another key under it.
#ifndef ZAN_DBFORMAT_KEY_SAMPLE_H_
#define ZAN_DBFORMAT_KEY_SAMPLE_H_

#include <cstddef>
#include <cstdint>

#include "aes.h"

namespace dbformat {

// Units judged are at least this long, so that each byte value is expected
// 8 times or more.
inline constexpr uint32_t kMinRandomUnit = 2048;

// Whether the `len` bytes at `p` (len at least kMinRandomUnit) have the
// byte counts of random data: their chi-square statistic over the 256 byte
// values lies where that of random data stays but for odds below one in a
// billion.
bool LooksRandom(const uint8_t* p, size_t len);

// Bytes [from, to) of a file, in CBC chains of `chain` bytes (database
// blocks, journal sub-blocks; see block_iv.h) numbered (offset / chain) +
// `number_base`, the offset taken modulo 2^32 when `offset_wraps`, all
// under the key whose schedules are `ectx` and `dctx`.
struct KeyedRange {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t chain = 0;
  uint32_t number_base = 0;
  bool offset_wraps = false;
  const aes_enc_schedule* ectx = nullptr;
  const aes_dec_schedule* dctx = nullptr;
};

// The encrypted blocks of a database of `block_size`-byte blocks that ends
// at offset `end`: block 2 on (the label is never encrypted), each block
// its own chain, numbered from 1.
KeyedRange DatabaseBlocks(uint32_t block_size, uint64_t end, const aes_enc_schedule* ectx,
                          const aes_dec_schedule* dctx);

// What the first units of a range showed when decrypted under its key:
// `judged` units (those stored as all zeros are left out: no conversion
// writes them), `plain` of them not random.
struct KeySample {
  uint64_t judged = 0;
  uint64_t plain = 0;
  // The key is not the range's: units were judged, and every one is random
  // under it.
  bool Refutes() const { return judged != 0 && plain == 0; }
};

// Judges at most 64 units of `range` from its start, reading at most 4096
// (units of the larger of `chain` and kMinRandomUnit bytes). Reads only; a
// read that fails ends the sample.
KeySample SampleUnderKey(int fd, const KeyedRange& range);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_KEY_SAMPLE_H_
