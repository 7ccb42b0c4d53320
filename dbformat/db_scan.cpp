/*
 * Walks a database file from block 2 to the last block the label names and tallies which readings
 * of each block are well formed. Run reads the file in large runs and passes each whole block to
 * Judge, which sorts it by its place, checks map blocks directly and asks the covering map whether
 * an ordinary block is in use. One map is held at a time, so consecutive blocks under the same map
 * share one load. Verdicts end in RecordScanState, which counts them and merges neighbours into
 * ranges.
 */
#include "db_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "block_check.h"
#include "block_map.h"
#include "file_io.h"

namespace dbformat {
namespace {

// Blocks are read in runs of this many bytes.
constexpr size_t kRunBytes = 1 << 20;

bool AllZero(const uint8_t* p, size_t len) {
  return std::all_of(p, p + len, [](uint8_t c) { return c == 0; });
}

// Holds references to the size constants and the readings callback, so both must outlive the scan.
class Scanner {
 public:
  Scanner(int fd, const Label& label, const SizeConstants& sc, const BlockReadings& readings,
          ScanResult* out)
      : fd_(fd),
        last_(label.last_block),
        sc_(sc),
        bs_(sc.BLSize),
        readings_(readings),
        out_(out),
        map_(bs_),
        map_raw_(bs_) {}

  void Run() {
    std::vector<uint8_t> run(std::max<size_t>(kRunBytes, bs_));
    const uint32_t per_run = static_cast<uint32_t>(run.size() / bs_);
    // The counter is 64 bits wide so that the loop still ends when the last block is 0xFFFFFFFF,
    // where a 32-bit one would wrap.
    for (uint64_t first = 2; first <= last_;) {
      const uint32_t want =
          static_cast<uint32_t>(std::min<uint64_t>(per_run, uint64_t{last_} - first + 1));
      // Blocks are numbered from 1: with 8192-byte blocks, block 2 starts at byte 8192.
      const off_t at = static_cast<off_t>(first - 1) * static_cast<off_t>(bs_);
      const size_t got = read_at(fd_, run.data(), want * bs_, at);
      // Saved before judging, because Judge may read a map block and change errno.
      const int err = errno;
      const uint32_t whole = static_cast<uint32_t>(got / bs_);
      for (uint32_t i = 0; i < whole; ++i) {
        Judge(static_cast<uint32_t>(first + i), run.data() + i * bs_);
      }
      // On a short read the whole blocks that did arrive have been judged; a partial one is
      // dropped and named as the first missing block.
      if (whole < want) {
        Stop(static_cast<uint32_t>(first + whole), err);
        return;
      }
      first += want;
    }
  }

 private:
  void Stop(uint32_t block, int err) {
    out_->failed = true;
    out_->error = err != 0 ? std::string("cannot read block ") + std::to_string(block) + ": " +
                                 std::strerror(err)
                           : std::string("the file ends before block ") + std::to_string(block) +
                                 "; its label names " + std::to_string(last_) + " blocks";
  }

  void Judge(uint32_t b, const uint8_t* raw) {
    const BlockPlace place = ClassifyBlock(b, sc_);
    if (place == BlockPlace::kMapArea || AllZero(raw, bs_)) {
      ++out_->not_judged;
      return;
    }
    if (place == BlockPlace::kMap) {
      BlockReading r[2];
      const int n = readings_(b, raw, bs_, r);
      // Bit i stands for reading i, so two good readings give 3, which is kScanBoth.
      uint8_t state = 0;
      for (int i = 0; i < n; ++i) {
        if (CheckMapBlock(r[i].data, bs_)) state |= static_cast<uint8_t>(1u << i);
      }
      Record(b, state);
      return;
    }
    if (!TakeMap(MapBlockOf(b, sc_))) {
      ++out_->blocks_of_unreadable_maps;
      return;
    }
    if (!MapMarksInUse(map_.data(), b, sc_, map_little_)) {
      ++out_->not_judged;
      return;
    }
    BlockReading r[2];
    // Asked for only after TakeMap, which runs the same callback on the map block and so may
    // overwrite the buffers the readings point into.
    const int n = readings_(b, raw, bs_, r);
    uint8_t state = 0;
    for (int i = 0; i < n; ++i) {
      if (CheckOrdinaryBlock(r[i].data, bs_, r[i].little_endian, last_)) {
        state |= static_cast<uint8_t>(1u << i);
      }
    }
    Record(b, state);
  }

  // Makes map block `m` current: the first of its readings that is a map.
  // False when no reading is (or the block is not in the file).
  bool TakeMap(uint64_t m) {
    // A failed load is remembered too, so a run of blocks under one bad map lists that map once
    // and does not read it again.
    if (m == map_block_) return map_ok_;
    map_block_ = m;
    map_ok_ = false;
    if (m <= last_ && read_at(fd_, map_raw_.data(), bs_,
                              static_cast<off_t>(m - 1) * static_cast<off_t>(bs_)) == bs_) {
      BlockReading r[2];
      const int n = readings_(static_cast<uint32_t>(m), map_raw_.data(), bs_, r);
      for (int i = 0; i < n && !map_ok_; ++i) {
        if (!CheckMapBlock(r[i].data, bs_)) continue;
        // Copied because the callback's buffers are only valid until its next call, while the map
        // serves many blocks.
        std::memcpy(map_.data(), r[i].data, bs_);
        map_little_ = r[i].little_endian;
        map_ok_ = true;
      }
    }
    if (!map_ok_)
      out_->unreadable_maps.push_back(static_cast<uint32_t>(std::min<uint64_t>(m, ~0u)));
    return map_ok_;
  }

  void Record(uint32_t b, uint8_t state) { RecordScanState(out_, b, b, state); }

  const int fd_;
  const uint32_t last_;
  const SizeConstants& sc_;
  const size_t bs_;
  const BlockReadings& readings_;
  ScanResult* out_;
  std::vector<uint8_t> map_;      // the current map, as its reading holds it
  std::vector<uint8_t> map_raw_;  // a map block as stored
  uint64_t map_block_ = 0;
  bool map_ok_ = false;
  bool map_little_ = true;
};

}  // namespace

// One call counts as one judged unit. Blocks in kScanBoth are counted but leave the ranges alone:
// states 1, 3, 1 for blocks 5, 6, 7 give a single range 5 to 7 with a block count of 2.
void RecordScanState(ScanResult* out, uint32_t first, uint32_t last, uint8_t state) {
  ++out->counts[state];
  if (state == kScanBoth) return;
  std::vector<ScanRange>& ranges = out->ranges;
  if (!ranges.empty() && ranges.back().state == state) {
    ranges.back().last = last;
    ++ranges.back().blocks;
    return;
  }
  ranges.push_back(ScanRange{first, last, state, 1});
}

void ScanDatabase(int fd, const Label& label, const SizeConstants& sizes,
                  const BlockReadings& readings, ScanResult* out) {
  *out = ScanResult{};
  Scanner(fd, label, sizes, readings, out).Run();
}

}  // namespace dbformat
