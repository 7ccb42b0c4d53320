// One thread that runs tasks in the order they are handed over: the block
// loop has one for its reads and one for its writes, so that the next
// window is read and the previous one written while the current one is
// converted.
#ifndef ZAN_TOOLS_ORDERFLIP_IO_THREAD_H_
#define ZAN_TOOLS_ORDERFLIP_IO_THREAD_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class IoThread {
 public:
  IoThread();
  // Waits for every task handed over, then ends the thread.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Hands `task` over; returns its ticket.
  uint64_t Post(std::function<void()> task);
  // Returns once the task of `ticket` and every one before it has run.
  void WaitFor(uint64_t ticket);
  // Returns once every task handed over has run.
  void WaitAll();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable posted_;
  std::condition_variable ran_;
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_count_ = 0;
  uint64_t done_count_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // ZAN_TOOLS_ORDERFLIP_IO_THREAD_H_
