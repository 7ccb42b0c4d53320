#include "window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_iv.h"
#include "cvblocks.h"
#include "file_io.h"
#include "fileguard.h"
#include "io_thread.h"
#include "mixed_block.h"
#include "print_notes.h"
#include "resume.h"
#include "sector_print.h"
#include "workers.h"

namespace {

unsigned char* InSlot(const OrderflipRun& st, const BlockWindow& w, size_t slot) {
  return w.in + slot * st.BlkSiz;
}
unsigned char* OutSlot(const OrderflipRun& st, const BlockWindow& w, size_t slot) {
  return w.out + slot * st.BlkSiz;
}

bool AllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (v != 0) return false;
  }
  return true;
}

// Runs the cipher over `refs`, split over the workers when there are some.
template <typename Cipher>
void Spread(OrderflipRun& st, const std::vector<dbformat::BlockRef>& refs, Cipher cipher) {
  if (refs.empty()) return;
  if (!st.workers) {
    cipher(refs.data(), refs.size());
    return;
  }
  const unsigned shares = st.workers->shares();
  st.workers->Run([&](unsigned share) {
    size_t begin, end;
    Workers::Split(refs.size(), share, shares, &begin, &end);
    if (end > begin) cipher(refs.data() + begin, end - begin);
  });
}

// The slots [lo, hi) that hold every block to write; lo == hi when none.
void Span(const BlockWindow& w, size_t* lo, size_t* hi) {
  *lo = 0;
  while (*lo < w.wanted && !w.write[*lo]) ++*lo;
  *hi = w.wanted;
  while (*hi > *lo && !w.write[*hi - 1]) --*hi;
}

// Writes slots [lo, hi) of `out` at their place. On a short write the block
// it stopped in is put back from `in`; returns false with *stopped naming
// that block (errno set).
bool WriteStretch(const OrderflipRun& st, const BlockWindow& w, size_t lo, size_t hi,
                  uint32_t* stopped) {
  const size_t len = (hi - lo) * st.BlkSiz;
  const off_t at = static_cast<off_t>(w.first - 1 + lo) * st.BlkSiz;
  const size_t put = write_at(st.frw, OutSlot(st, w, lo), len, at);
  if (put == len) return true;
  const int err = errno;
  const size_t whole = put / st.BlkSiz;
  const size_t partial = put % st.BlkSiz;
  if (partial > 0) {
    write_at(st.frw, InSlot(st, w, lo + whole), partial,
             at + static_cast<off_t>(whole * st.BlkSiz));
  }
  *stopped = w.first + static_cast<uint32_t>(lo + whole);
  errno = err;
  return false;
}

// What the guard takes for the write of a window with prints: the chunk
// carries the blocks behind and the bytes each block's rebuilding needs;
// the sectors it keeps whole were worked out with the prints.
struct PrintedPlan {
  std::vector<uint8_t> extra;
  dbformat::BatchGuard::PlannedWrite write;
};

void PlanPrintedWrite(const OrderflipRun& st, const BlockWindow& w, PrintedPlan* plan) {
  size_t lo, hi;
  Span(w, &lo, &hi);
  const size_t per_block = st.BlkSiz / dbformat::kPrintSector;
  EncodeWriteExtra(st, w, lo, hi, &plan->extra);
  dbformat::BatchGuard::PlannedWrite& p = plan->write;
  p.offset = static_cast<uint64_t>(w.first - 1 + lo) * st.BlkSiz;
  p.len = static_cast<uint64_t>(hi - lo) * st.BlkSiz;
  p.write.original = InSlot(st, w, lo);
  p.write.written = OutSlot(st, w, lo);
  p.write.before_prints = w.before_prints.data() + lo * per_block;
  p.write.after_prints = w.after_prints.data() + lo * per_block;
  p.write.kept = w.kept.get() + lo * per_block;
  p.write.extra = plan->extra.data();
  p.write.extra_len = plan->extra.size();
}

// Makes the record entries of window `w` durable, with those of the windows
// after it that are sealed by now (one sync of the record for all: each
// sync costs a disk flush, and the file is written a window at a time).
bool GuardWithPrints(const OrderflipRun& st, const BlockWindow& w, std::string* why) {
  std::vector<const BlockWindow*> group{&w};
  const uint64_t sealed = st.sealed_turn.load(std::memory_order_acquire);
  for (uint64_t t = w.turn + 1; t <= sealed && group.size() + 1 < kWindows; ++t) {
    const BlockWindow& next = st.windows[(t - 1) % kWindows];
    size_t lo, hi;
    Span(next, &lo, &hi);
    if (next.turn != t || (lo == hi && next.behind.empty())) break;
    group.push_back(&next);
  }
  std::vector<PrintedPlan> plans(group.size());
  std::vector<dbformat::BatchGuard::PlannedWrite> writes;
  for (size_t i = 0; i < group.size(); ++i) {
    PlanPrintedWrite(st, *group[i], &plans[i]);
    writes.push_back(plans[i].write);
    if (!st.record->AppendNotes(group[i]->notes.data(), group[i]->notes.size(), why)) {
      return false;
    }
  }
  if (!st.guard->BeforeWrites(writes.data(), writes.size(), why)) return false;
  for (size_t i = 1; i < group.size(); ++i) group[i]->committed = true;
  return true;
}

Status WriteFailure(const OrderflipRun& st, uint32_t b) {
  const std::string error = cve_strerror();
  if (b == 1) return Status::Fail("\r\nWrite of label block failed. %s\r\n", error.c_str());
  return Status::Fail(
      "\r\nError writing block %d. %s\r\nBlocks %d to %d stay in the old order.\r\n",
      static_cast<int>(b), error.c_str(), static_cast<int>(b), static_cast<int>(st.lastblk));
}

}  // namespace

bool WindowsOpen(OrderflipRun& st) {
  size_t slots = st.window_bytes / st.BlkSiz;
  // No more than the file has blocks: the progress record reserves room for
  // two windows.
  if (st.lastblk != 0 && slots > st.lastblk) slots = st.lastblk;
  if (slots == 0) slots = 1;
  const size_t bytes = slots * st.BlkSiz;
  for (BlockWindow& w : st.windows) {
    w.slots = static_cast<uint32_t>(slots);
    w.in = static_cast<unsigned char*>(std::aligned_alloc(64, bytes));
    w.out = static_cast<unsigned char*>(std::aligned_alloc(64, bytes));
    if (w.in == nullptr || w.out == nullptr) return false;
    w.write.assign(slots, 0);
  }
  return true;
}

void WindowsClose(OrderflipRun& st) {
  for (BlockWindow& w : st.windows) {
    std::free(w.in);
    std::free(w.out);
    w = BlockWindow{};
  }
}

void WindowRead(const OrderflipRun& st, BlockWindow& w, uint32_t first) {
  w.first = first;
  const uint64_t left = static_cast<uint64_t>(st.loop_last) - first + 1;
  w.wanted = left < w.slots ? static_cast<uint32_t>(left) : w.slots;
  const size_t len = static_cast<size_t>(w.wanted) * st.BlkSiz;
  errno = 0;
  // An unencrypted window is read straight into `out`, where the loop
  // converts it, and copied aside into `in`; an encrypted one is read into
  // `in` and decrypted into `out` later. The copy goes through the caches:
  // the loop compares the two once it has converted the window
  // (WindowTakeAfterPrints).
  unsigned char* const read_into = st.encrypted ? w.in : w.out;
  const size_t got = read_at(st.frw, read_into, len, static_cast<off_t>(first - 1) * st.BlkSiz);
  w.read_errno = got < len ? errno : 0;
  if (w.take_prints) {
    w.before_prints.resize(len / dbformat::kPrintSector);
    dbformat::SectorPrints(read_into, got / st.BlkSiz * st.BlkSiz, w.before_prints.data());
  }
  w.count = static_cast<uint32_t>(got / st.BlkSiz);
  std::fill(w.write.begin(), w.write.begin() + w.wanted, 0);
  w.held = true;
  if (!st.encrypted) std::memcpy(w.in, w.out, static_cast<size_t>(w.count) * st.BlkSiz);
}

void WindowDecrypt(OrderflipRun& st, BlockWindow& w) {
  if (!st.encrypted) return;
  // The label is never encrypted.
  std::vector<dbformat::BlockRef> refs;
  refs.reserve(w.count);
  for (uint32_t i = 0; i < w.count; ++i) {
    if (w.first + i == 1) {
      std::memcpy(OutSlot(st, w, i), InSlot(st, w, i), st.BlkSiz);
    } else {
      refs.push_back({InSlot(st, w, i), OutSlot(st, w, i), w.first + i});
    }
  }
  Spread(st, refs, [&](const dbformat::BlockRef* r, size_t n) {
    dbformat::DecryptBlocks(r, n, st.BlkSiz, &st.db_enc_ectx, &st.db_enc_dctx);
  });
}

void WindowTakeAfterPrints(const OrderflipRun& st, BlockWindow& w) {
  size_t lo, hi;
  Span(w, &lo, &hi);
  const size_t per_block = st.BlkSiz / dbformat::kPrintSector;
  const size_t sectors = static_cast<size_t>(w.slots) * per_block;
  w.after_prints.resize(sectors);
  if (!w.kept) w.kept.reset(new bool[sectors]);
  // With the prints, which sectors the record must keep whole, while the
  // bytes are still in the caches; a block whose conversion does more than
  // reverse fields is kept whole where it changed.
  std::unique_ptr<bool[]> keep_whole(new bool[sectors]);
  for (size_t i = lo; i < hi; ++i) {
    std::fill_n(keep_whole.get() + i * per_block, per_block, w.write[i] && w.whole[i] != 0);
  }
  dbformat::AfterPrints(InSlot(st, w, lo), OutSlot(st, w, lo), (hi - lo) * st.BlkSiz,
                        w.before_prints.data() + lo * per_block, keep_whole.get() + lo * per_block,
                        w.after_prints.data() + lo * per_block, w.kept.get() + lo * per_block);
}

void WindowTakeBoundaries(const OrderflipRun& st, BlockWindow& w) {
  const size_t width = BoundaryBytesSize(st);
  w.boundary.resize(static_cast<size_t>(w.slots) * width);
  w.whole.assign(w.slots, 1);
  for (uint32_t i = 0; i < w.count; ++i) {
    const unsigned char* plain = OutSlot(st, w, i);
    TakeBoundaryBytes(st, plain, w.boundary.data() + i * width);
    w.whole[i] = RebuildsFromSectors(st, w.first + i, plain) ? 0 : 1;
  }
}

unsigned char* WindowSlot(const OrderflipRun& st, uint32_t blk) {
  return OutSlot(st, *st.win, blk - st.win->first);
}

void WindowRevert(OrderflipRun& st, uint32_t blk) {
  BlockWindow& w = *st.win;
  if (!w.Holds(blk)) return;
  const size_t slot = blk - w.first;
  w.write[slot] = 0;
  std::memcpy(OutSlot(st, w, slot), InSlot(st, w, slot), st.BlkSiz);
  if (st.encrypted && blk > 1) DecryptBlockInPlace(st, OutSlot(st, w, slot), blk);
}

void WindowSeal(OrderflipRun& st, BlockWindow& w) {
  if (!st.encrypted) return;
  size_t lo, hi;
  Span(w, &lo, &hi);
  std::vector<dbformat::BlockRef> refs;
  for (size_t i = lo; i < hi; ++i) {
    if (!w.write[i]) {
      std::memcpy(OutSlot(st, w, i), InSlot(st, w, i), st.BlkSiz);
    } else if (w.first + i > 1) {
      refs.push_back({OutSlot(st, w, i), OutSlot(st, w, i), static_cast<uint32_t>(w.first + i)});
    }
  }
  Spread(st, refs, [&](const dbformat::BlockRef* r, size_t n) {
    dbformat::EncryptBlocks(r, n, st.BlkSiz, &st.db_enc_ectx);
  });
}

Status WindowWrite(const OrderflipRun& st, BlockWindow& w) {
  w.held = false;
  size_t lo, hi;
  Span(w, &lo, &hi);
  if (lo == hi && w.behind.empty()) return Status::Ok();
  // The first block written in the window's span (or the window's first).
  const uint32_t first_written = w.first + static_cast<uint32_t>(lo);
  uint64_t end = static_cast<uint64_t>(w.first - 1 + hi) * st.BlkSiz;
  for (const BlockWindow::Behind& b : w.behind) {
    end = std::max(end, static_cast<uint64_t>(b.blk) * st.BlkSiz);
  }
  Status s = CheckBeforeWrite(st, end, first_written);
  if (!s.ok) {
    s.message += "Blocks " + std::to_string(first_written) + " to " + std::to_string(st.lastblk) +
                 " stay in the old order.\r\n";
    return s;
  }
  // The progress record takes the window's notes, the stored bytes of the
  // big string blocks behind it and those of its span before any of them is
  // overwritten. The blocks behind are noted with the sequence of the state
  // that protects this batch.
  const uint64_t span_at = static_cast<uint64_t>(w.first - 1 + lo) * st.BlkSiz;
  const uint64_t span_len = static_cast<uint64_t>(hi - lo) * st.BlkSiz;
  if (st.guard) {
    std::string why;
    bool ok = true;
    if (st.guard->UsesPrints()) {
      ok = w.committed || GuardWithPrints(st, w, &why);
    } else {
      // The stored blocks in a chunk of their own: once this batch is on
      // disk a compaction drops it unread.
      std::vector<uint8_t> stored;
      for (const BlockWindow::Behind& b : w.behind) {
        NoteStoredBlock(&stored, st.record->current().sequence + 1, b.blk, b.stored.data(),
                        b.stored.size());
      }
      ok = CompactNotesWhenDue(st, &why) &&
           st.record->AppendNotes(
               {{w.notes.data(), w.notes.size()}, {stored.data(), stored.size()}}, &why) &&
           st.guard->BeforeWrite(span_at, span_len, InSlot(st, w, lo), &why);
    }
    if (!ok) {
      if (why.rfind("progress record", 0) != 0) why = "progress record: " + why;
      return Status::Fail(
          "\r\nError protecting block %d: %s\r\nBlocks %d to %d stay in the "
          "old order.\r\n",
          static_cast<int>(first_written), why.c_str(), static_cast<int>(first_written),
          static_cast<int>(st.lastblk));
    }
  }
  for (const BlockWindow::Behind& b : w.behind) {
    const off_t at = static_cast<off_t>(b.blk - 1) * st.BlkSiz;
    const size_t put = write_at(st.frw, b.converted.data(), st.BlkSiz, at);
    if (put != st.BlkSiz) {
      // Put back what was written, so the block stays wholly as it was.
      const int err = errno;
      if (put > 0) write_at(st.frw, b.stored.data(), put, at);
      errno = err;
      return Status::Fail("\r\nCvBigUni failed to write block #%d. %s", static_cast<int>(b.blk),
                          cve_strerror().c_str());
    }
  }
  for (size_t i = lo; i < hi;) {
    if (!w.write[i] && AllZero(InSlot(st, w, i), st.BlkSiz)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < hi && (w.write[j] || !AllZero(InSlot(st, w, j), st.BlkSiz))) ++j;
    uint32_t stopped = 0;
    if (!WriteStretch(st, w, i, j, &stopped)) return WriteFailure(st, stopped);
    i = j;
  }
  if (st.guard) st.guard->AfterWrite(span_at, span_len);
  // A file cut short while the write ran is not grown back silently.
  return CheckFileEnd(st, static_cast<uint64_t>(st.lastblk) * st.BlkSiz);
}

Status WindowsSettle(OrderflipRun& st) {
  if (st.reader) st.reader->WaitAll();
  if (st.writer) st.writer->WaitAll();
  for (BlockWindow& w : st.windows) {
    if (!w.stored.ok && !w.stored_reported) {
      w.stored_reported = true;
      return w.stored;
    }
  }
  return Status::Ok();
}

Status WindowsSettleBlock(OrderflipRun& st, uint32_t blk) {
  for (BlockWindow& w : st.windows) {
    if (&w == st.win || w.store_ticket == 0 || blk < w.store_first || blk >= w.store_end) continue;
    if (st.writer) st.writer->WaitFor(w.store_ticket);
    if (!w.stored.ok && !w.stored_reported) {
      w.stored_reported = true;
      return w.stored;
    }
  }
  return Status::Ok();
}
