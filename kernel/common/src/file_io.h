// Whole-buffer reads and writes on a descriptor that retry interrupted and
// partial transfers, so a short count always means end of file or an error.
#ifndef ZAN_KERNEL_COMMON_FILE_IO_H_
#define ZAN_KERNEL_COMMON_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>

// Reads up to `len` bytes at `offset` (pread). Returns the count read; when
// it is below `len`, errno is 0 at end of file and the error otherwise.
size_t read_at(int fd, void* buf, size_t len, off_t offset);

// errno value, outside the system's range, of a write that write_at refused
// because the file no longer reaches as far as the write.
inline constexpr int kFileCutShort = 0x10000;

// Writes `len` bytes at `offset` (pwrite). Returns the count written; when it
// is below `len`, errno holds the error (EIO when nothing could be written).
//
// The tools only ever write back bytes they have read, so a write never
// lengthens a regular file: when the file now ends before offset + len (it
// was cut short since it was read), only the bytes before its end are
// written and errno is kFileCutShort. A file truncated under a run is thus
// never extended again, with a hole, to its old length. (A truncation
// between this check and the write itself still extends it.)
size_t write_at(int fd, const void* buf, size_t len, off_t offset);

// True when `path` still names the file open as `fd` (same device and inode);
// false when it names another file, or nothing, or either cannot be looked
// at. A file replaced (renamed over) after it was opened is no longer the one
// at its path, and what is written through `fd` reaches nobody.
bool same_file(int fd, const char* path);

// Reads up to `len` bytes from the current position (read), as read_at.
size_t read_next(int fd, void* buf, size_t len);

// The system's text for a failed transfer: strerror(err), or a plain
// statement when the file simply ended (err 0) or was cut short
// (kFileCutShort).
const char* transfer_error_text(int err);

#endif  // ZAN_KERNEL_COMMON_FILE_IO_H_
