// In-place conversion of the numbered units of an open file (database
// blocks, journal blocks) in runs of whole units, on several threads.
//
// Each thread takes the next run, reads it, converts it into a buffer of its
// own and writes it back; the runs are written strictly in file order, one
// at a time. So while one run is written the other threads read and convert
// the runs after it, and yet a failure ends the conversion exactly as a
// single pass would: every unit before the one where it stopped is
// converted, that unit and every one after it are as they were (a unit whose
// write stops part-way gets its old bytes back), and nothing after a failed
// run is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "progress_guard.h"

// Converts `n` units numbered from `first` from `in` to `out` (each
// `unit_size` bytes, the buffers apart). Returns the count converted; a
// count below `n` means unit first + count failed, and `message` says why
// (it is printed when the run's turn to be written comes). Called on any
// thread, for any run, in any order.
using run_converter = std::function<size_t(uint64_t first, size_t n, const unsigned char* in,
                                           unsigned char* out, std::string* message)>;

// A run about to be written: `len` bytes at `written` go to `offset` over
// `original` (the bytes they hold, as the run read them). With the job's
// `prints`, the CRC-32C of each 512-byte sector of both (before[i],
// after[i]); otherwise null.
struct run_write {
  uint64_t offset = 0;
  size_t len = 0;
  const unsigned char* original = nullptr;
  const unsigned char* written = nullptr;
  const uint32_t* before = nullptr;
  const uint32_t* after = nullptr;
};

// How runs offered for protection ahead of their turn fared: the guard's
// own answer (BatchGuard::BeforeWritesAhead).
using run_ahead = dbformat::BatchGuard::Ahead;

struct run_job {
  int fd = -1;
  size_t unit_size = 0;
  // Units first .. first + count - 1; unit u lies at (u - offset_base) *
  // unit_size in the file.
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t offset_base = 0;
  // Units per run, and threads (at least 1, the caller's among them).
  size_t run_units = 1;
  int threads = 1;
  // Each thread holds a run as read and as converted: when set, fewer
  // threads are used so that these buffers stay within this many bytes
  // (one thread at least).
  size_t buffer_budget = 0;
  // Units handed to `convert` at a time (0: the whole run).
  size_t convert_units = 0;
  run_converter convert;
  // Called in file order, just before a run's `n` converted units from
  // `first` are written (progress reports).
  std::function<void(uint64_t first, size_t n)> before_write;
  // Whether the runs' sector prints are wanted (see run_write), for units
  // of whole sectors: each piece is printed as it is converted, while its
  // bytes are still in the cache.
  bool prints = false;
  // When set, called in file order before a run is written (crash
  // protection of the writes); false (with the reason in *why) ends the
  // conversion before that write.
  std::function<bool(const run_write& write, std::string* why)> protect;
  // When set, called in file order, one call at a time, with runs read and
  // converted whole ahead of their turn to be written, all that follow each
  // other from the first run not yet protected (the runs before them may
  // still be being written): protects them at once. run_ahead::kProtected:
  // `protect` is not called for them. run_ahead::kInTurn: nothing was done,
  // and the first of them is protected by `protect` in its turn before any
  // later run is offered here again. run_ahead::kFailed: the conversion ends
  // before the first of them, with the reason in *why.
  std::function<run_ahead(const run_write* writes, size_t n, std::string* why)> protect_ahead;
  // When set, called in file order after a run's `len` bytes at `offset`
  // were written whole.
  std::function<void(uint64_t offset, size_t len)> after_write;
};

enum run_end {
  RUN_DONE,            // every unit converted and written
  RUN_CONVERT_FAILED,  // unit `unit` could not be converted: `message`
  RUN_WRITE_FAILED,    // the write stopped in unit `unit`: `err`
  RUN_SHORT_READ,      // unit `unit` could not be read whole: `err` (0: end of file)
  RUN_NO_MEMORY,       // the run buffers could not be allocated; nothing written
  RUN_PROTECT_FAILED,  // the run from `unit` could not be protected: `message`
};

struct run_result {
  run_end end = RUN_DONE;
  uint64_t unit = 0;
  int err = 0;
  std::string message;
};

run_result convert_runs(const run_job& job);

// Sets `job`'s protect, protect_ahead and after_write hooks so that `guard` keeps
// the progress record of every write the job makes.
void guard_writes(run_job& job, dbformat::BatchGuard* guard);

// Threads worth using: the processors this process may run on (at least 1,
// at most 16).
int conversion_threads(void);
