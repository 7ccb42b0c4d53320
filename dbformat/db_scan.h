// A read-only pass over a database file that tells, block by block, which
// of up to two readings of the block holds a well-formed block
// (block_check.h): for instance the block as stored and the block
// decrypted, or the block in the label's byte order and in the other one.
// The map blocks say which ordinary blocks are in use; only those, and the
// map blocks, are judged. The result is a list of ranges of blocks that
// agree, for a report.
#ifndef ZAN_DBFORMAT_DB_SCAN_H_
#define ZAN_DBFORMAT_DB_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "label.h"
#include "size_table.h"

namespace dbformat {

// One reading of a block: its bytes and the byte order to read them in.
struct BlockReading {
  const uint8_t* data = nullptr;
  bool little_endian = true;
};

// Fills `out` with the readings of block `number` from its stored bytes
// `raw` (`size` bytes) and returns how many there are (1 or 2). Reading 0 is
// the one the label stands for. Buffers it points into must stay valid
// until the next call.
using BlockReadings =
    std::function<int(uint32_t number, const uint8_t* raw, size_t size, BlockReading out[2])>;

// What a judged block turned out to be: bit 0 set when reading 0 is well
// formed, bit 1 when reading 1 is.
enum ScanState : uint8_t {
  kScanNeither = 0,
  kScanFirst = 1,
  kScanSecond = 2,
  kScanBoth = 3,
};

// Consecutive judged blocks in the same state; blocks that are not judged
// (free, all zeros, map-area blocks) and blocks in kScanBoth neither end nor
// start a range.
struct ScanRange {
  uint32_t first = 0;
  uint32_t last = 0;
  uint8_t state = kScanNeither;
  uint64_t blocks = 0;  // judged blocks in the range
};

struct ScanResult {
  std::vector<ScanRange> ranges;
  uint64_t counts[4] = {0, 0, 0, 0};  // judged blocks per state
  uint64_t not_judged = 0;            // label, map-area, free and all-zero blocks
  // Map blocks that no reading shows as a map: the in-use blocks of their
  // ranges cannot be told, and are not judged.
  std::vector<uint32_t> unreadable_maps;
  uint64_t blocks_of_unreadable_maps = 0;
  // Set when the file could not be read to its last block; the scan stops
  // there and `error` says why.
  bool failed = false;
  std::string error;
};

// Adds units `first` to `last` in `state` to the ranges and counts of `out`
// (for callers that judge units of their own, such as journal sub-blocks).
void RecordScanState(ScanResult* out, uint32_t first, uint32_t last, uint8_t state);

// Scans blocks 2 to the label's last block of the file open (for reading)
// on `fd`. `label` and `sizes` describe it (index 1 to 5). Never writes.
void ScanDatabase(int fd, const Label& label, const SizeConstants& sizes,
                  const BlockReadings& readings, ScanResult* out);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_DB_SCAN_H_
