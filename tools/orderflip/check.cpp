/*
 * Judges each block by offering the scanner two readings of the same bytes, one in the label's
 * byte order and one in the other, then turns the tallies into printed ranges and a verdict. The
 * label must be read first, since it supplies the order, the last block and whether a key is
 * needed. The exit status depends on both the scan's verdict and the search for a record of an
 * interrupted conversion.
 */
#include "check.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block_iv.h"
#include "db_scan.h"
#include "file_io.h"
#include "label.h"
#include "orderflip.h"
#include "resume.h"
#include "size_table.h"

namespace {

const char* OrderName(bool big) { return big ? "big-endian" : "little-endian"; }

// Closes the descriptor on every way out.
struct ReadOnlyFile {
  int fd = -1;
  ~ReadOnlyFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Prints the ranges and the verdict; true when the file is whole.
bool Report(const OrderflipRun& st, const dbformat::ScanResult& r) {
  // Relies on the scan's first reading being in the label's order, so that kScanFirst counts as
  // the same order and kScanSecond as the other.
  const bool big = st.srcbig != 0;
  const std::string same = OrderName(big);
  const std::string other = std::string(OrderName(!big)) + " (the other order)";
  const std::string neither = st.encrypted
                                  ? "neither order (damaged, or encrypted with another key)"
                                  : "neither order (damaged)";
  for (const dbformat::ScanRange& range : r.ranges) {
    const std::string& what = range.state == dbformat::kScanFirst    ? same
                              : range.state == dbformat::kScanSecond ? other
                                                                     : neither;
    std::printf("Blocks %u to %u: %s (%llu judged).\r\n", range.first, range.last, what.c_str(),
                static_cast<unsigned long long>(range.blocks));
  }
  for (uint32_t m : r.unreadable_maps) {
    std::printf("Map block %u is not a map block: the blocks it describes cannot be judged.\r\n",
                m);
  }
  std::printf("Not judged: %llu blocks (free, all zeros, map-area blocks)",
              static_cast<unsigned long long>(r.not_judged));
  if (r.blocks_of_unreadable_maps != 0) {
    std::printf(", and %llu blocks whose map is unreadable",
                static_cast<unsigned long long>(r.blocks_of_unreadable_maps));
  }
  std::printf(".\r\n");
  if (r.counts[dbformat::kScanBoth] != 0) {
    std::printf("%llu blocks read alike in both orders (map blocks, empty node areas).\r\n",
                static_cast<unsigned long long>(r.counts[dbformat::kScanBoth]));
  }
  if (r.failed) std::printf("The check stopped early: %s.\r\n", r.error.c_str());
  const uint64_t n_same = r.counts[dbformat::kScanFirst];
  const uint64_t n_other = r.counts[dbformat::kScanSecond];
  const uint64_t n_neither = r.counts[dbformat::kScanNeither];
  // Blocks that read alike in both orders don't count against the file, but an unreadable map or
  // an early stop does, even when no judged block is in the wrong order.
  if (n_other == 0 && n_neither == 0 && r.unreadable_maps.empty() && !r.failed) {
    std::printf("Result: whole, %s.\r\n", same.c_str());
    return true;
  }
  std::string parts;
  auto add = [&parts](uint64_t n, const std::string& what) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " blocks " + what;
  };
  add(n_same, same);
  add(n_other, other);
  add(n_neither, neither);
  // Counts of 900, 100 and 0 give two kinds, hence "mixed". With 900, 0 and 0 the file can still
  // get here through an unreadable map, and is then "not whole".
  const int kinds = (n_same != 0) + (n_other != 0) + (n_neither != 0);
  std::printf("Result: %s%s%s.\r\n", kinds > 1 ? "mixed" : "not whole", parts.empty() ? "" : ": ",
              parts.c_str());
  return false;
}

}  // namespace

Status RunCheck(OrderflipRun& st) {
  ReadOnlyFile file;
  file.fd = ::open(st.dbname, O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    return Status::Fail("Error opening database file %s for reading. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  dbformat::Label label;
  Status s = ReadLabel(st, file.fd, &label);
  if (!s.ok) return s;
  ReportOrderAndBlockSize(st);
  if (label.encrypted) {
    // The key has to be in place before the scan, because the readings callback decrypts with the
    // contexts in st.
    s = ObtainKey(st, label);
    if (!s.ok) return s;
    std::printf("\r\n");
  }
  st.lastblk = label.last_block;
  std::printf("The last block is %u.\r\nChecking the blocks' order (read-only).\r\n", st.lastblk);
  // Shows the lines so far before the scan, which may take long, even when stdout is buffered.
  std::fflush(stdout);

  // Both readings are the block as decrypted; the first in the label's
  // order, the second in the other.
  std::vector<unsigned char> plain(st.BlkSiz);
  const bool le = label.little_endian;
  dbformat::BlockReadings readings = [&](uint32_t b, const uint8_t* raw, size_t size,
                                         dbformat::BlockReading out[2]) {
    const uint8_t* data = raw;
    if (st.encrypted) {
      // Decrypts into plain and leaves raw as it was. Each call overwrites plain, so the readings
      // of an encrypted block hold only until the next call.
      dbformat::DecryptBlock(raw, plain.data(), size, b, &st.db_enc_ectx, &st.db_enc_dctx);
      data = plain.data();
    }
    out[0] = {data, le};
    // No bytes are swapped: both entries share one buffer and differ only in the order flag.
    out[1] = {data, !le};
    return 2;
  };
  dbformat::ScanResult result;
  dbformat::ScanDatabase(file.fd, label, *st.sizes, readings, &result);
  // Clears the last decrypted block from memory; unlike a plain memset, this call is not optimized
  // away.
  explicit_bzero(plain.data(), plain.size());
  const bool whole = Report(st, result);
  // A conversion that was interrupted is not over, whatever the blocks say.
  const bool pending = ReportPendingRecord(st.dbname);
  if (whole && !pending) return Status::Ok();
  return Status::Fail("%s", "");
}
