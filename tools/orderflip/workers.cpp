/*
 * Run publishes a job under mu_ and advances generation_; threads waiting in Loop wake, run their
 * shares and count running_ down to zero, which lets Run return.
 */
#include "workers.h"

#include <sched.h>

Workers::Workers(unsigned shares) : shares_(shares == 0 ? 1 : shares) {
  for (unsigned p = 1; p < shares_; ++p) threads_.emplace_back([this, p] { Loop(p); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::Run(const std::function<void(unsigned)>& fn) {
  if (shares_ == 1) {
    fn(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = &fn;
    running_ = shares_ - 1;
    ++generation_;
  }
  start_.notify_all();
  fn(0);
  std::unique_lock<std::mutex> lock(mu_);
  // job_ points at the caller's function, so returning sooner could leave a thread calling through
  // a dangling pointer.
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void Workers::Loop(unsigned share) {
  unsigned long seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Comparing generations gives a thread one turn per job, even when the notify came before it
      // waited.
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(share);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    done_.notify_one();
  }
}

// With 10 items and 4 shares, base and extra are both 2: 0-3, 3-6, 6-8, 8-10, ends exclusive.
void Workers::Split(size_t count, unsigned share, unsigned shares, size_t* begin, size_t* end) {
  const size_t base = count / shares;
  const size_t extra = count % shares;
  *begin = share * base + (share < extra ? share : extra);
  *end = *begin + base + (share < extra ? 1 : 0);
}

unsigned Workers::Available(unsigned cap) {
  cpu_set_t set;
  unsigned n = 1;
  // If the call fails, n stays 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n < 1) n = 1;
  return n < cap ? n : cap;
}
