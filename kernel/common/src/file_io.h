// Whole-buffer reads and writes on a descriptor that retry interrupted and
// partial transfers, so a short count always means end of file or an error.
#ifndef ZAN_KERNEL_COMMON_FILE_IO_H_
#define ZAN_KERNEL_COMMON_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>

// Reads up to `len` bytes at `offset` (pread). Returns the count read; when
// it is below `len`, errno is 0 at end of file and the error otherwise.
size_t read_at(int fd, void* buf, size_t len, off_t offset);

// Writes `len` bytes at `offset` (pwrite). Returns the count written; when it
// is below `len`, errno holds the error (EIO when nothing could be written).
size_t write_at(int fd, const void* buf, size_t len, off_t offset);

// Reads up to `len` bytes from the current position (read), as read_at.
size_t read_next(int fd, void* buf, size_t len);

// The system's text for a failed transfer: strerror(err), or a plain
// statement when the file simply ended (err 0).
const char* transfer_error_text(int err);

#endif  // ZAN_KERNEL_COMMON_FILE_IO_H_
