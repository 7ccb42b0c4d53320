#include "run_pipeline.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_io.h"
#include "sector_print.h"

namespace {

struct free_deleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char, free_deleter>;

// Buffers of several MiB are asked to sit on huge pages: a run fills its
// buffers once, and a fault per 4 KiB page would cost as much as a copy.
constexpr size_t kHugePage = size_t{2} << 20;

buffer allocate(size_t len) {
  void* p = nullptr;
  const bool huge = len >= kHugePage;
  if (posix_memalign(&p, huge ? kHugePage : 64, len) != 0) return buffer();
  if (huge) madvise(p, len / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint only
  return buffer(static_cast<unsigned char*>(p));
}

// State shared by the threads of one conversion.
class pipeline {
 public:
  explicit pipeline(const run_job& job)
      : job_(job), runs_((job.count + job.run_units - 1) / job.run_units) {}

  // Takes runs until none is left or the conversion has ended; `in` and
  // `out` hold one run each, `prints` (with the job's prints) two prints
  // per sector of a run.
  void work(unsigned char* in, unsigned char* out, uint32_t* prints) {
    for (;;) {
      const uint64_t run = next_run_.fetch_add(1);
      if (run >= runs_ || stopped_.load()) return;
      const uint64_t first = job_.first + run * job_.run_units;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(job_.run_units, job_.first + job_.count - first));
      const off_t offset = static_cast<off_t>((first - job_.offset_base) * job_.unit_size);
      const size_t got = read_at(job_.fd, in, want * job_.unit_size, offset);
      const int read_err = errno;
      const size_t whole = got / job_.unit_size;
      std::string message;
      const size_t done = convert(first, whole, in, out, prints, &message);
      const run_write write{static_cast<uint64_t>(offset),
                            done * job_.unit_size,
                            in,
                            out,
                            prints,
                            prints != nullptr ? prints + Sectors(job_.run_units) : nullptr};

      std::unique_lock<std::mutex> lock(mutex_);
      // A run converted whole may be protected ahead of its turn.
      std::string ahead_why;
      const run_ahead ahead = job_.protect_ahead && done == want
                                  ? protect_ahead(run, write, lock, &ahead_why)
                                  : run_ahead::kInTurn;
      if (stopped_.load()) return;
      turn_.wait(lock, [&] { return committed_ == run || stopped_.load(); });
      if (stopped_.load()) return;
      lock.unlock();
      // Only this thread writes now; the others read and convert ahead.
      const bool more = commit(run, first, offset, want, whole, done, read_err, write, ahead,
                               &ahead_why, &message);
      lock.lock();
      if (!more) stopped_.store(true);
      committed_ = run + 1;
      turn_.notify_all();
      if (!more) return;
    }
  }

  run_result result() const { return result_; }

 private:
  // Sector prints of `units` units.
  size_t Sectors(size_t units) const { return units * job_.unit_size / dbformat::kPrintSector; }

  // With the job's protect_ahead, for a run converted whole: waits until
  // the run is protected ahead of its turn, by this thread or another
  // (run_ahead::kProtected), or until it is to be protected in its turn
  // (run_ahead::kInTurn; also when the conversion stopped), or its
  // protection ahead failed (run_ahead::kFailed, the reason in *why).
  // Whichever thread finds the first run not yet protected converted, and
  // no other thread protecting runs, protects it and every converted run
  // after it at once: while one thread waits for the record, the others
  // convert on, and the runs they finish meanwhile share the next wait.
  run_ahead protect_ahead(uint64_t run, const run_write& write, std::unique_lock<std::mutex>& lock,
                          std::string* why) {
    converted_.emplace(run, &write);
    run_ahead got = run_ahead::kInTurn;
    for (;;) {
      if (stopped_.load()) break;
      if (protected_ > run) return run_ahead::kProtected;
      if (in_turn_) {
        // The run at protected_ is protected in its turn, and none after it
        // before that.
        if (protected_ == run) {
          if (failed_ahead_) {
            got = run_ahead::kFailed;
            *why = std::move(failed_why_);
          }
          break;
        }
      } else if (auto it = converted_.find(protected_); !ahead_busy_ && it != converted_.end()) {
        std::vector<run_write> writes;
        for (; it != converted_.end() && it->first == protected_ + writes.size(); ++it)
          writes.push_back(*it->second);
        ahead_busy_ = true;
        lock.unlock();
        std::string failed;
        const run_ahead result = job_.protect_ahead(writes.data(), writes.size(), &failed);
        lock.lock();
        ahead_busy_ = false;
        if (result == run_ahead::kProtected) {
          // By key: a thread whose run is here may have left meanwhile (a
          // stop), taking its entry with it.
          for (size_t i = 0; i < writes.size(); ++i) converted_.erase(protected_ + i);
          protected_ += writes.size();
        } else {
          in_turn_ = true;
          if (result == run_ahead::kFailed) {
            failed_ahead_ = true;
            failed_why_ = std::move(failed);
          }
        }
        turn_.notify_all();
        continue;
      }
      turn_.wait(lock);
    }
    converted_.erase(run);
    return got;
  }

  // Converts the `n` units of a run from `first`, job_.convert_units at a
  // time, and prints each piece into `prints` when it is set. Returns the
  // count converted, as job_.convert does.
  size_t convert(uint64_t first, size_t n, const unsigned char* in, unsigned char* out,
                 uint32_t* prints, std::string* message) {
    const size_t us = job_.unit_size;
    const size_t step = job_.convert_units != 0 ? job_.convert_units : n;
    size_t done = 0;
    while (done < n) {
      const size_t k = std::min(step, n - done);
      const size_t got = job_.convert(first + done, k, in + done * us, out + done * us, message);
      if (prints != nullptr) {
        dbformat::SectorPrints(in + done * us, got * us, prints + Sectors(done));
        dbformat::SectorPrints(out + done * us, got * us,
                               prints + Sectors(job_.run_units) + Sectors(done));
      }
      done += got;
      if (got < k) break;
    }
    return done;
  }

  // Writes the converted units of one run and settles how it ended. Returns
  // false when the conversion ends with this run. `ahead` tells how the run
  // fared in protect_ahead (*ahead_why: why it failed there).
  bool commit(uint64_t run, uint64_t first, off_t offset, size_t want, size_t whole, size_t done,
              int read_err, const run_write& write, run_ahead ahead, std::string* ahead_why,
              std::string* message) {
    const unsigned char* in = write.original;
    const unsigned char* out = write.written;
    const size_t us = job_.unit_size;
    if (done > 0 && job_.before_write) job_.before_write(first, done);
    const size_t len = done * us;
    if (ahead == run_ahead::kFailed) {
      result_ = {RUN_PROTECT_FAILED, first, 0, std::move(*ahead_why)};
      return false;
    }
    if (len > 0 && job_.protect && ahead == run_ahead::kInTurn) {
      std::string why;
      if (!job_.protect(write, &why)) {
        result_ = {RUN_PROTECT_FAILED, first, 0, std::move(why)};
        return false;
      }
    }
    if (ahead == run_ahead::kInTurn && done == want) {
      // Later runs may be protected ahead again. A run cut short ends the
      // conversion: nothing after it is protected (their threads see the
      // stop).
      std::lock_guard<std::mutex> lock(mutex_);
      protected_ = run + 1;
      in_turn_ = false;
    }
    turn_.notify_all();
    const size_t put = write_at(job_.fd, out, len, offset);
    if (put < len) {
      const int err = errno;
      // The unit the write stopped in holds new bytes then old ones: put
      // its old bytes back so that no unit is left half converted.
      const size_t partial = put % us;
      const size_t start = put - partial;
      if (partial > 0) write_at(job_.fd, in + start, partial, offset + static_cast<off_t>(start));
      result_ = {RUN_WRITE_FAILED, first + put / us, err, {}};
      return false;
    }
    if (len > 0 && job_.after_write) job_.after_write(static_cast<uint64_t>(offset), len);
    if (done < whole) {
      result_ = {RUN_CONVERT_FAILED, first + done, 0, std::move(*message)};
      return false;
    }
    if (whole < want) {
      result_ = {RUN_SHORT_READ, first + whole, read_err, {}};
      return false;
    }
    return true;
  }

  const run_job& job_;
  const uint64_t runs_;
  std::atomic<uint64_t> next_run_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable turn_;
  // Guarded by mutex_:
  uint64_t committed_ = 0;  // runs written
  uint64_t protected_ = 0;  // runs protected, ahead of their turn or in it
  // Runs converted whole, waiting to be protected ahead of their turn.
  std::map<uint64_t, const run_write*> converted_;
  bool ahead_busy_ = false;  // a thread is in protect_ahead
  bool in_turn_ = false;     // the run at protected_ is protected in its turn
  // With in_turn_: protecting that run ahead failed, and why (for its
  // thread; the conversion ends there).
  bool failed_ahead_ = false;
  std::string failed_why_;
  run_result result_;  // set by the run that ends the conversion
};

}  // namespace

run_result convert_runs(const run_job& job) {
  if (job.count == 0) return {};
  const uint64_t runs = (job.count + job.run_units - 1) / job.run_units;
  const size_t run_bytes = job.run_units * job.unit_size;
  uint64_t most = std::min<uint64_t>(job.threads, runs);
  if (job.buffer_budget != 0) most = std::min<uint64_t>(most, job.buffer_budget / (2 * run_bytes));
  const int threads = static_cast<int>(std::max<uint64_t>(1, most));
  // Per thread: the run as read, as converted, and (with prints) two
  // prints per sector.
  const size_t print_bytes = 2 * run_bytes / dbformat::kPrintSector * sizeof(uint32_t);
  std::vector<buffer> buffers;
  for (int i = 0; i < 3 * threads; ++i) {
    if (i % 3 == 2 && !job.prints) {
      buffers.emplace_back();
      continue;
    }
    buffers.push_back(allocate(i % 3 == 2 ? print_bytes : run_bytes));
    if (!buffers.back()) {
      run_result r;
      r.end = RUN_NO_MEMORY;
      r.unit = job.first;
      r.err = ENOMEM;
      return r;
    }
  }
  pipeline p(job);
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) {
    // A thread that cannot be started leaves its share to the others.
    try {
      helpers.emplace_back([&p, &buffers, i] {
        p.work(buffers[3 * i].get(), buffers[3 * i + 1].get(),
               reinterpret_cast<uint32_t*>(buffers[3 * i + 2].get()));
      });
    } catch (const std::exception&) {
      break;
    }
  }
  p.work(buffers[0].get(), buffers[1].get(), reinterpret_cast<uint32_t*>(buffers[2].get()));
  for (auto& t : helpers) t.join();
  return p.result();
}

int conversion_threads(void) {
  cpu_set_t set;
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 16);
}

void guard_writes(run_job& job, dbformat::BatchGuard* guard) {
  job.prints = guard->UsesPrints() && job.unit_size % dbformat::kPrintSector == 0;
  job.protect = [guard](const run_write& w, std::string* why) {
    return guard->BeforeWrite(w.offset, w.len, {w.original, w.written, w.before, w.after}, why);
  };
  if (job.prints) {
    job.protect_ahead = [guard](const run_write* w, size_t n, std::string* why) {
      std::vector<dbformat::BatchGuard::PlannedWrite> writes(n);
      for (size_t i = 0; i < n; ++i)
        writes[i] = {w[i].offset, w[i].len, {w[i].original, w[i].written, w[i].before, w[i].after}};
      return guard->BeforeWritesAhead(writes.data(), n, why);
    };
  }
  job.after_write = [guard](uint64_t offset, size_t len) { guard->AfterWrite(offset, len); };
}
