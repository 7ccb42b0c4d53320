#include "workers.h"

#include <sched.h>

Workers::Workers(unsigned parts) : parts_(parts == 0 ? 1 : parts) {
  for (unsigned p = 1; p < parts_; ++p) threads_.emplace_back([this, p] { Loop(p); });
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
  if (parts_ == 1) {
    fn(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = &fn;
    running_ = parts_ - 1;
    ++generation_;
  }
  start_.notify_all();
  fn(0);
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void Workers::Loop(unsigned part) {
  unsigned long seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(part);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    done_.notify_one();
  }
}

void Workers::Split(size_t count, unsigned part, unsigned parts, size_t* begin, size_t* end) {
  const size_t base = count / parts;
  const size_t extra = count % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

unsigned Workers::Available(unsigned cap) {
  cpu_set_t set;
  unsigned n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n < 1) n = 1;
  return n < cap ? n : cap;
}
