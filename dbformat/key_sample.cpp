/*
 * Tests a key against a file range by decrypting units from its start and measuring whether the
 * result still has random byte counts. SampleUnderKey reads and decrypts the units chain by chain,
 * and LooksRandom judges each one; DatabaseBlocks describes the range for a whole database.
 */
#include "key_sample.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "block_iv.h"
#include "file_io.h"

namespace dbformat {
namespace {

constexpr double kRandomLow = 120.0;
constexpr double kRandomHigh = 420.0;
constexpr uint64_t kMaxJudged = 64;
constexpr uint64_t kMaxRead = 4096;

bool AllZero(const uint8_t* p, size_t len) {
  return std::all_of(p, p + len, [](uint8_t c) { return c == 0; });
}

}  // namespace

bool LooksRandom(const uint8_t* p, size_t len) {
  uint32_t count[256] = {};
  for (size_t i = 0; i < len; ++i) ++count[p[i]];
  // For 2048 bytes each value is expected 8 times. A unit of one repeated byte scores 522240, far
  // above the upper bound, and perfectly even counts score 0, below the lower one; neither passes
  // as random.
  const double expected = static_cast<double>(len) / 256.0;
  double chi = 0;
  for (uint32_t c : count) chi += (c - expected) * (c - expected) / expected;
  return chi >= kRandomLow && chi <= kRandomHigh;
}

KeyedRange DatabaseBlocks(uint32_t block_size, uint64_t end, const aes_enc_schedule* ectx,
                          const aes_dec_schedule* dctx) {
  KeyedRange blocks;
  blocks.from = block_size;
  blocks.to = end;
  blocks.chain = block_size;
  // The first offset is one block in, so block_size / block_size + 1 gives number 2.
  blocks.number_base = 1;
  blocks.ectx = ectx;
  blocks.dctx = dctx;
  return blocks;
}

KeySample SampleUnderKey(int fd, const KeyedRange& range) {
  KeySample sample;
  // CBC works on 16-byte AES blocks; any other chain length yields an empty sample, which refutes
  // nothing.
  if (range.chain == 0 || range.chain % 16 != 0) return sample;
  // A whole number of chains, at least kMinRandomUnit bytes.
  const size_t unit =
      (std::max<size_t>(range.chain, kMinRandomUnit) + range.chain - 1) / range.chain * range.chain;
  std::vector<uint8_t> stored(unit), clear(unit);
  uint64_t read = 0;
  for (uint64_t at = range.from;
       at + unit <= range.to && read < kMaxRead && sample.judged < kMaxJudged; at += unit, ++read) {
    if (read_at(fd, stored.data(), unit, static_cast<off_t>(at)) < unit) break;
    // A skipped unit still counts towards kMaxRead, which bounds the work on a long stretch of
    // zeros.
    if (AllZero(stored.data(), unit)) continue;
    for (size_t c = 0; c < unit; c += range.chain) {
      // With wrapping, the chain at 4 GiB is numbered like the one at offset 0.
      const uint64_t offset = range.offset_wraps ? static_cast<uint32_t>(at + c) : at + c;
      const uint32_t number = static_cast<uint32_t>(offset / range.chain + range.number_base);
      DecryptBlock(stored.data() + c, clear.data() + c, range.chain, number, range.ectx,
                   range.dctx);
    }
    ++sample.judged;
    if (!LooksRandom(clear.data(), unit)) ++sample.plain;
  }
  // The buffer holds decrypted data; explicit_bzero is not optimized away as a plain memset before
  // release could be.
  explicit_bzero(clear.data(), clear.size());
  return sample;
}

}  // namespace dbformat
