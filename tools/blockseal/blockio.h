// Whole-buffer positioned reads and writes that retry interrupted and
// partial transfers, so a short count always means end of file or an error.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads up to `len` bytes at `offset`. Returns the number of bytes read;
// when it is below `len`, errno is 0 at end of file and the error otherwise.
size_t read_at(int fd, void* buf, size_t len, off_t offset);

// Writes `len` bytes at `offset`. Returns the number of bytes written; when
// it is below `len`, errno holds the error (ENOSPC when the device is full).
size_t write_at(int fd, const void* buf, size_t len, off_t offset);

// The system's text for a failed transfer: strerror(errno), or a plain
// statement when the file simply ended (errno 0).
const char* transfer_error_text(int err);
