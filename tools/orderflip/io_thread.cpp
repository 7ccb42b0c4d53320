/*
 * Runs posted tasks one at a time in FIFO order on a single thread, so the count of finished tasks
 * alone tells which tickets are done.
 */
#include "io_thread.h"

// Loop may run at once; thread_ is declared last so that the mutex, queue and counters exist by
// then.
IoThread::IoThread() : thread_([this] { Loop(); }) {}

IoThread::~IoThread() {
  WaitAll();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  posted_.notify_one();
  thread_.join();
}

uint64_t IoThread::Post(std::function<void()> task) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    ticket = ++posted_count_;
  }
  posted_.notify_one();
  return ticket;
}

void IoThread::WaitFor(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  ran_.wait(lock, [&] { return done_count_ >= ticket; });
}

void IoThread::WaitAll() {
  std::unique_lock<std::mutex> lock(mu_);
  ran_.wait(lock, [&] { return done_count_ == posted_count_; });
}

void IoThread::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      posted_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so that Post can queue more meanwhile.
    task();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++done_count_;
    }
    ran_.notify_all();
  }
}
