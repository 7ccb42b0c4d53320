// Buffered sequential access to the blocks of the database file, one handle
// for reading and one for writing, both moving forward in block order.
// Reads come from large chunks read ahead with pread; skipping a block only
// moves the position. Writes of consecutive blocks are gathered and go out
// with one pwrite per run; a skipped block ends the run, so bytes that were
// not written through the handle are never touched.
//
// The reader may hold blocks that the random-access handle rewrites later
// (big string blocks); the block loop never writes those through the
// sequential handles, so a stale copy is harmless.
#ifndef ZAN_TOOLS_ORDERFLIP_BLOCKIO_H_
#define ZAN_TOOLS_ORDERFLIP_BLOCKIO_H_

#include <sys/types.h>

#include <cstddef>

struct SeqReader {
  int fd = -1;
  off_t pos = 0;         // file offset of the next read
  off_t chunk_at = 0;    // file offset of chunk[0]
  size_t chunk_len = 0;  // valid bytes in chunk
  unsigned char* chunk = nullptr;
  size_t capacity = 0;
};

struct SeqWriter {
  int fd = -1;
  off_t pos = 0;         // file offset of the next write
  off_t pending_at = 0;  // file offset of pending[0]
  size_t pending_len = 0;
  unsigned char* pending = nullptr;
  // The bytes the pending blocks replace, to put back a block whose write
  // stopped part-way.
  unsigned char* original = nullptr;
  size_t capacity = 0;
  size_t unit = 1;  // block size: a failed write is undone to a whole block
  // After a failed flush: the file offset of the block where the write
  // stopped (that block and every later pending one hold their old bytes).
  off_t failed_at = -1;
};

// Opens `path` for reading and writing into `r` or `w`, with a buffer of
// `capacity` bytes (the writer's a multiple of its block size `unit`).
// False (errno set) on failure.
bool seq_open(SeqReader* r, const char* path, size_t capacity);
bool seq_open(SeqWriter* w, const char* path, size_t capacity, size_t unit);

// Copies the next `n` bytes (n <= capacity) into `out`. False on a read
// error or end of file (errno set, or 0 at end of file).
bool seq_read(SeqReader* r, unsigned char* out, size_t n);
void seq_skip(SeqReader* r, size_t n);

// Queues `n` bytes (whole blocks) for the current position, `old` being the
// bytes they replace. False when writing out the pending run failed (errno
// set, failed_at set).
bool seq_write(SeqWriter* w, const unsigned char* data, const unsigned char* old, size_t n);
void seq_skip(SeqWriter* w, size_t n);
// Writes out the pending run. When a write stops part-way, the block it
// stopped in is put back as it was, failed_at names it and false is
// returned (errno set); no block is left half old, half new.
bool seq_flush(SeqWriter* w);

// Close the descriptor and free the buffer (the writer flushes first).
// False when the flush or the close failed.
bool seq_close(SeqReader* r);
bool seq_close(SeqWriter* w);

#endif  // ZAN_TOOLS_ORDERFLIP_BLOCKIO_H_
