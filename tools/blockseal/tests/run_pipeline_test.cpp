// The run pipeline over a real file: whatever the thread count and run
// size, runs are written in file order, and a failure to convert, read or
// write leaves every unit before the one named converted and every unit
// from it on exactly as it was.
#include "run_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_files.h"

namespace {

constexpr size_t kUnit = 64;
constexpr uint64_t kFirst = 2;  // unit 1 is a header the conversion leaves alone

unsigned char Original(uint64_t unit, size_t i) {
  return static_cast<unsigned char>(unit * 7 + i * 13);
}

std::string MakeFile(uint64_t units) {
  std::string s;
  for (uint64_t u = 1; u <= units; ++u)
    for (size_t i = 0; i < kUnit; ++i) s += static_cast<char>(Original(u, i));
  return s;
}

// Lowers the file size limit for one scope, so writes past it fail (EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) : active_(limit != 0) {
    if (!active_) return;
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    if (active_) setrlimit(RLIMIT_FSIZE, &saved_);
  }

 private:
  bool active_;
  rlimit saved_{};
};

TEST(RunPipeline, WritesInOrderAndStopsCleanlyAtAnyFailure) {
  struct Case {
    const char* what;
    uint64_t units;    // in the file, header included
    uint64_t convert;  // units to convert from kFirst
    size_t run_units;
    int threads;
    uint64_t fail_convert;  // unit the converter refuses, 0: none
    size_t cut_bytes;       // file cut to this size before the run, 0: not cut
    rlim_t size_limit;      // writes stop at this offset, 0: no limit
    run_end end;
    uint64_t stop;             // first unit left as it was
    size_t convert_units = 0;  // units per converter call, 0: whole runs
    size_t budget = 0;         // buffer budget, 0: none
    // Runs protected ahead of their turn: kNone, kAll, or kSome (a group
    // that starts at every third run is left to be protected in its turn).
    // With fail_ahead, a group that holds the run from that unit is left to
    // its turn too, and fails once it starts there.
    enum { kNone, kAll, kSome } ahead = kNone;
    uint64_t fail_ahead = 0;
  } cases[] = {
      {"all, one thread", 200, 199, 3, 1, 0, 0, 0, RUN_DONE, 201},
      {"all, two threads", 200, 199, 3, 2, 0, 0, 0, RUN_DONE, 201},
      {"all, more threads than runs", 10, 9, 4, 8, 0, 0, 0, RUN_DONE, 11},
      {"part of the file", 200, 50, 7, 2, 0, 0, 0, RUN_DONE, 52},
      {"convert fails mid-run", 300, 299, 8, 2, 117, 0, 0, RUN_CONVERT_FAILED, 117},
      {"convert fails first unit", 300, 299, 8, 4, 2, 0, 0, RUN_CONVERT_FAILED, 2},
      {"file ends mid-unit", 300, 299, 8, 2, 0, 150 * kUnit + 10, 0, RUN_SHORT_READ, 151},
      {"file ends at a run", 300, 299, 8, 2, 0, 161 * kUnit, 0, RUN_SHORT_READ, 162},
      {"write stops mid-unit", 300, 299, 8, 2, 0, 0, 222 * kUnit + 5, RUN_WRITE_FAILED, 223},
      {"write stops at a unit", 300, 299, 5, 3, 0, 0, 99 * kUnit, RUN_WRITE_FAILED, 100},
      {"runs converted in pieces", 300, 299, 8, 2, 0, 0, 0, RUN_DONE, 301, 3},
      {"convert fails in a later piece", 300, 299, 8, 2, 117, 0, 0, RUN_CONVERT_FAILED, 117, 3},
      {"budget for one thread's runs", 100, 99, 4, 4, 0, 0, 0, RUN_DONE, 101, 0, 3 * 4 * kUnit},
      {"protected ahead, one thread", 200, 199, 3, 1, 0, 0, 0, RUN_DONE, 201, 0, 0, Case::kAll},
      {"protected ahead", 300, 299, 2, 6, 0, 0, 0, RUN_DONE, 301, 0, 0, Case::kAll},
      {"protected ahead or in turn", 300, 299, 2, 6, 0, 0, 0, RUN_DONE, 301, 0, 0, Case::kSome},
      {"ahead, convert fails", 300, 299, 2, 6, 117, 0, 0, RUN_CONVERT_FAILED, 117, 0, 0,
       Case::kSome},
      {"ahead, file ends mid-unit", 300, 299, 4, 6, 0, 150 * kUnit + 10, 0, RUN_SHORT_READ, 151, 0,
       0, Case::kAll},
      {"ahead, write stops", 300, 299, 2, 6, 0, 0, 222 * kUnit + 5, RUN_WRITE_FAILED, 223, 0, 0,
       Case::kAll},
      {"protecting ahead fails", 300, 299, 2, 6, 0, 0, 0, RUN_PROTECT_FAILED, 150, 0, 0,
       Case::kSome, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zan_test::TempDir dir;
    const std::string path = dir / "units";
    std::string before = MakeFile(c.units);
    if (c.cut_bytes) before.resize(c.cut_bytes);
    zan_test::WriteFile(path, before);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    std::mutex m;
    std::vector<uint64_t> written;  // first unit of each run, in write order
    bool wrong_input = false;
    bool wrong_original = false;
    bool piece_too_large = false;
    std::vector<std::thread::id> converting;        // threads seen converting
    uint64_t protected_end = kUnit * (kFirst - 1);  // where the next write must start
    run_job job;
    job.fd = fd;
    job.unit_size = kUnit;
    job.first = kFirst;
    job.count = c.convert;
    job.offset_base = 1;
    job.run_units = c.run_units;
    job.threads = c.threads;
    job.convert_units = c.convert_units;
    job.buffer_budget = c.budget;
    job.convert = [&](uint64_t first, size_t n, const unsigned char* in, unsigned char* out,
                      std::string* message) {
      {
        std::lock_guard<std::mutex> g(m);
        if (c.convert_units != 0 && n > c.convert_units) piece_too_large = true;
        const std::thread::id self = std::this_thread::get_id();
        if (std::find(converting.begin(), converting.end(), self) == converting.end())
          converting.push_back(self);
      }
      for (size_t k = 0; k < n; ++k) {
        if (first + k == c.fail_convert) {
          *message = "refused " + std::to_string(first + k);
          return k;
        }
        for (size_t i = 0; i < kUnit; ++i) {
          if (in[k * kUnit + i] != Original(first + k, i)) {
            std::lock_guard<std::mutex> g(m);
            wrong_input = true;
          }
          out[k * kUnit + i] = static_cast<unsigned char>(~in[k * kUnit + i]);
        }
        if ((first + k) % 5 == 0) std::this_thread::yield();
      }
      return n;
    };
    job.before_write = [&](uint64_t first, size_t n) {
      std::lock_guard<std::mutex> g(m);
      EXPECT_GT(n, 0u);
      written.push_back(first);
    };
    // Written only once protected (the check runs after the write).
    job.after_write = [&](uint64_t offset, size_t len) {
      std::lock_guard<std::mutex> g(m);
      EXPECT_LE(offset + len, protected_end) << "a write made before it was protected";
    };
    // Every write is protected in file order, ahead of its turn or in it,
    // with the bytes it replaces as they were read, and only once.
    bool in_turn_next = false;  // the next write is left to its turn
    const auto protect = [&](const run_write& w) {
      const uint64_t offset = w.offset;
      const size_t len = w.len;
      const unsigned char* original = w.original;
      const unsigned char* replacement = w.written;
      if (w.before != nullptr || w.after != nullptr) wrong_original = true;  // none asked for
      EXPECT_EQ(offset, protected_end) << "a write protected out of order";
      protected_end = offset + len;
      for (size_t i = 0; i < len; ++i)
        if (original[i] != Original((offset + i) / kUnit + 1, (offset + i) % kUnit) ||
            static_cast<unsigned char>(before[offset + i]) != original[i] ||
            replacement[i] != static_cast<unsigned char>(~original[i]))
          wrong_original = true;
    };
    std::atomic<int> calls{0};  // in protect or protect_ahead
    job.protect = [&](const run_write& w, std::string*) {
      EXPECT_EQ(calls.fetch_add(1), 0) << "protected at once with another run";
      std::this_thread::yield();
      calls.fetch_sub(1);
      std::lock_guard<std::mutex> g(m);
      protect(w);
      in_turn_next = false;
      return true;
    };
    if (c.ahead != Case::kNone) {
      job.protect_ahead = [&](const run_write* w, size_t n, std::string* why) {
        EXPECT_EQ(calls.fetch_add(1), 0) << "protected at once with another run";
        std::this_thread::yield();
        calls.fetch_sub(1);
        std::lock_guard<std::mutex> g(m);
        EXPECT_FALSE(in_turn_next) << "a write offered again before its turn";
        const uint64_t unit = w[0].offset / kUnit + 1;
        const uint64_t last = w[n - 1].offset / kUnit + 1;
        if (c.fail_ahead != 0 && unit <= c.fail_ahead && c.fail_ahead <= last) {
          in_turn_next = unit != c.fail_ahead;
          if (unit == c.fail_ahead) *why = "refused ahead";
          return unit == c.fail_ahead ? run_ahead::kFailed : run_ahead::kInTurn;
        }
        if (c.ahead == Case::kSome && (unit - kFirst) / c.run_units % 3 == 1) {
          in_turn_next = true;
          return run_ahead::kInTurn;
        }
        for (size_t i = 0; i < n; ++i) {
          const uint64_t from = w[i].offset / kUnit + 1;
          EXPECT_EQ(w[i].len, std::min<uint64_t>(c.run_units, kFirst + c.convert - from) * kUnit)
              << "a run protected ahead that is not whole";
          protect(w[i]);
        }
        return run_ahead::kProtected;
      };
    }
    run_result r;
    {
      FileSizeLimit limit(c.size_limit);
      r = convert_runs(job);
    }
    close(fd);

    EXPECT_FALSE(wrong_input) << "a run was read from the wrong place";
    EXPECT_FALSE(wrong_original) << "a write was protected with the wrong bytes";
    EXPECT_FALSE(piece_too_large);
    if (c.budget != 0) {
      EXPECT_LE(converting.size() * 2 * c.run_units * kUnit, c.budget);
    }
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.unit, c.end == RUN_DONE ? 0 : c.stop);
    if (c.end == RUN_CONVERT_FAILED) {
      EXPECT_EQ(r.message, "refused " + std::to_string(c.stop));
    }
    if (c.end == RUN_PROTECT_FAILED) {
      EXPECT_EQ(r.message, "refused ahead");
    }
    if (c.end == RUN_WRITE_FAILED) {
      EXPECT_EQ(r.err, EFBIG);
    }
    if (c.end == RUN_SHORT_READ) {
      EXPECT_EQ(r.err, 0);
    }
    for (size_t i = 1; i < written.size(); ++i)
      EXPECT_EQ(written[i], written[i - 1] + c.run_units) << "runs written out of order";

    const std::string after = zan_test::ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    for (uint64_t u = 1; u * kUnit <= after.size(); ++u) {
      const bool converted = u >= kFirst && u < c.stop;
      for (size_t i = 0; i < kUnit; ++i) {
        const unsigned char want =
            converted ? static_cast<unsigned char>(~Original(u, i)) : Original(u, i);
        ASSERT_EQ(static_cast<unsigned char>(after[(u - 1) * kUnit + i]), want)
            << "unit " << u << " byte " << i;
      }
    }
    // A partial unit at the end of a cut file is never touched.
    EXPECT_EQ(after.substr(after.size() / kUnit * kUnit),
              before.substr(before.size() / kUnit * kUnit));
  }
}

}  // namespace
