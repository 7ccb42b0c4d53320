/*
 * Compares the open descriptor with the file's name and current size, and turns a mismatch into a
 * Status carrying the message to print. A check holds only for the moment it runs, so it belongs
 * directly before the write. ReadFailure works afterwards, from the errno a short read left.
 */
#include "fileguard.h"

#include <sys/stat.h>

#include <cerrno>

#include "file_io.h"

namespace {

Status CutShort(const OrderflipRun& st, uint64_t size) {
  // Blocks count from 1, and a partly held block counts as past the end: 20480 bytes in 8192-byte
  // blocks give 2 + 1 = 3.
  const uint64_t past = size / st.BlkSiz + 1;
  return Status::Fail(
      "\r\nThe file %s was cut short during the conversion: block %llu is past its "
      "end.\r\n",
      st.dbname, static_cast<unsigned long long>(past));
}

}  // namespace

Status CheckSameFile(const OrderflipRun& st, uint32_t blk) {
  if (st.frw < 0) return Status::Ok();
  if (!same_file(st.frw, st.dbname)) {
    return Status::Fail(
        "\r\nThe file %s was replaced or removed during the conversion: nothing is written to it "
        "from block %d on.\r\n",
        st.dbname, static_cast<int>(blk));
  }
  return Status::Ok();
}

Status CheckFileEnd(const OrderflipRun& st, uint64_t end) {
  struct stat sb;
  if (fstat(st.frw, &sb) != 0) {
    return Status::Fail("\r\nCannot check the size of %s. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  // Only a regular file can be cut short; a device keeps its size.
  if (S_ISREG(sb.st_mode) && static_cast<uint64_t>(sb.st_size) < end)
    return CutShort(st, static_cast<uint64_t>(sb.st_size));
  return Status::Ok();
}

Status CheckBeforeWrite(const OrderflipRun& st, uint64_t end, uint32_t blk) {
  Status s = CheckSameFile(st, blk);
  if (s.ok) s = CheckFileEnd(st, end);
  return s;
}

Status ReadFailure(const OrderflipRun& st, const char* message, uint32_t blk) {
  if (errno == 0) {
    struct stat sb;
    if (fstat(st.frw, &sb) == 0 && S_ISREG(sb.st_mode)) {
      const uint64_t need = static_cast<uint64_t>(blk) * st.BlkSiz;
      if (static_cast<uint64_t>(sb.st_size) < need) return CutShort(st, sb.st_size);
    }
    // A failing fstat sets errno, and the message must tell the read's outcome, not fstat's.
    errno = 0;
  }
  return Status::Fail(message, static_cast<int>(blk), cve_strerror().c_str());
}
