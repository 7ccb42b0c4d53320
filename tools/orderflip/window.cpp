#include "window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block_iv.h"
#include "cvblocks.h"
#include "file_io.h"
#include "fileguard.h"
#include "workers.h"

namespace {

unsigned char* InSlot(const OrderflipRun& st, size_t slot) {
  return st.window.in + slot * st.BlkSiz;
}
unsigned char* OutSlot(const OrderflipRun& st, size_t slot) {
  return st.window.out + slot * st.BlkSiz;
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
  const unsigned parts = st.workers->parts();
  st.workers->Run([&](unsigned part) {
    size_t begin, end;
    Workers::Split(refs.size(), part, parts, &begin, &end);
    if (end > begin) cipher(refs.data() + begin, end - begin);
  });
}

// Writes slots [lo, hi) of `out` at their place. On a short write the block
// it stopped in is put back from `in`; returns false with *stopped naming
// that block (errno set).
bool WriteStretch(OrderflipRun& st, size_t lo, size_t hi, uint32_t* stopped) {
  const BlockWindow& w = st.window;
  const size_t len = (hi - lo) * st.BlkSiz;
  const off_t at = static_cast<off_t>(w.first - 1 + lo) * st.BlkSiz;
  const size_t put = write_at(st.frw, OutSlot(st, lo), len, at);
  if (put == len) return true;
  const int err = errno;
  const size_t whole = put / st.BlkSiz;
  const size_t partial = put % st.BlkSiz;
  if (partial > 0) {
    write_at(st.frw, InSlot(st, lo + whole), partial, at + static_cast<off_t>(whole * st.BlkSiz));
  }
  *stopped = w.first + static_cast<uint32_t>(lo + whole);
  errno = err;
  return false;
}

Status WriteFailure(const OrderflipRun& st, uint32_t b) {
  const std::string error = cve_strerror();
  if (b == 1) return Status::Fail("\r\nWrite of label block failed. %s\r\n", error.c_str());
  return Status::Fail(
      "\r\nError writing block %d. %s\r\nBlocks %d to %d stay in the old order.\r\n",
      static_cast<int>(b), error.c_str(), static_cast<int>(b), static_cast<int>(st.lastblk));
}

}  // namespace

bool WindowOpen(OrderflipRun& st) {
  BlockWindow& w = st.window;
  size_t slots = st.window_bytes / st.BlkSiz;
  if (slots == 0) slots = 1;
  w.slots = static_cast<uint32_t>(slots);
  const size_t bytes = slots * st.BlkSiz;
  w.in = static_cast<unsigned char*>(std::aligned_alloc(64, bytes));
  w.out = static_cast<unsigned char*>(std::aligned_alloc(64, bytes));
  if (w.in == nullptr || w.out == nullptr) return false;
  w.write.assign(slots, 0);
  return true;
}

void WindowClose(OrderflipRun& st) {
  std::free(st.window.in);
  std::free(st.window.out);
  st.window = BlockWindow{};
}

void WindowLoad(OrderflipRun& st, uint32_t first) {
  BlockWindow& w = st.window;
  w.first = first;
  const uint64_t left = static_cast<uint64_t>(st.lastblk) - first + 1;
  w.wanted = left < w.slots ? static_cast<uint32_t>(left) : w.slots;
  const size_t len = static_cast<size_t>(w.wanted) * st.BlkSiz;
  errno = 0;
  const size_t got = read_at(st.frw, w.in, len, static_cast<off_t>(first - 1) * st.BlkSiz);
  w.read_errno = got < len ? errno : 0;
  w.count = static_cast<uint32_t>(got / st.BlkSiz);
  std::fill(w.write.begin(), w.write.begin() + w.wanted, 0);
  w.held = true;
  if (!st.encrypted) {
    std::memcpy(w.out, w.in, static_cast<size_t>(w.count) * st.BlkSiz);
    return;
  }
  // The label is never encrypted.
  std::vector<dbformat::BlockRef> refs;
  refs.reserve(w.count);
  for (uint32_t i = 0; i < w.count; ++i) {
    if (first + i == 1) {
      std::memcpy(OutSlot(st, i), InSlot(st, i), st.BlkSiz);
    } else {
      refs.push_back({InSlot(st, i), OutSlot(st, i), first + i});
    }
  }
  Spread(st, refs, [&](const dbformat::BlockRef* r, size_t n) {
    dbformat::DecryptBlocks(r, n, st.BlkSiz, &st.db_enc_ectx, &st.db_enc_dctx);
  });
}

unsigned char* WindowSlot(const OrderflipRun& st, uint32_t blk) {
  return OutSlot(st, blk - st.window.first);
}

void WindowRevert(OrderflipRun& st, uint32_t blk) {
  BlockWindow& w = st.window;
  if (!w.Holds(blk)) return;
  const size_t slot = blk - w.first;
  w.write[slot] = 0;
  std::memcpy(OutSlot(st, slot), InSlot(st, slot), st.BlkSiz);
  if (st.encrypted && blk > 1) DecryptBlockInPlace(st, OutSlot(st, slot), blk);
}

Status WindowStore(OrderflipRun& st) {
  BlockWindow& w = st.window;
  if (!w.held) return Status::Ok();
  w.held = false;
  size_t lo = 0;
  while (lo < w.wanted && !w.write[lo]) ++lo;
  if (lo == w.wanted) return Status::Ok();
  size_t hi = w.wanted;
  while (!w.write[hi - 1]) --hi;

  // Blocks between that stay as they were go back as read; the rest are
  // encrypted in place.
  std::vector<dbformat::BlockRef> refs;
  for (size_t i = lo; i < hi; ++i) {
    if (!w.write[i]) {
      if (st.encrypted) std::memcpy(OutSlot(st, i), InSlot(st, i), st.BlkSiz);
    } else if (st.encrypted && w.first + i > 1) {
      refs.push_back({OutSlot(st, i), OutSlot(st, i), static_cast<uint32_t>(w.first + i)});
    }
  }
  Spread(st, refs, [&](const dbformat::BlockRef* r, size_t n) {
    dbformat::EncryptBlocks(r, n, st.BlkSiz, &st.db_enc_ectx);
  });

  const uint32_t first_written = w.first + static_cast<uint32_t>(lo);
  Status s =
      CheckBeforeWrite(st, static_cast<uint64_t>(w.first - 1 + hi) * st.BlkSiz, first_written);
  if (!s.ok) {
    s.message += "Blocks " + std::to_string(first_written) + " to " + std::to_string(st.lastblk) +
                 " stay in the old order.\r\n";
    return s;
  }
  for (size_t i = lo; i < hi;) {
    if (!w.write[i] && AllZero(InSlot(st, i), st.BlkSiz)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < hi && (w.write[j] || !AllZero(InSlot(st, j), st.BlkSiz))) ++j;
    uint32_t stopped = 0;
    if (!WriteStretch(st, i, j, &stopped)) return WriteFailure(st, stopped);
    i = j;
  }
  // A file cut short while the write ran is not grown back silently.
  return CheckFileEnd(st, static_cast<uint64_t>(st.lastblk) * st.BlkSiz);
}
