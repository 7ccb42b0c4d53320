// A fixed set of threads that share one job at a time: the caller hands a
// function over, every thread (the caller included) runs it on its own share,
// and the call returns once all shares are done. Used to spread the cipher
// work on a batch of blocks over the processor's cores.
#ifndef ZAN_TOOLS_ORDERFLIP_WORKERS_H_
#define ZAN_TOOLS_ORDERFLIP_WORKERS_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Workers {
 public:
  // `shares` threads in all, the caller being one of them (so shares - 1 are
  // started); at least 1.
  explicit Workers(unsigned shares);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned shares() const { return shares_; }

  // Runs fn(share) for share = 0 .. shares() - 1, share 0 on the calling thread,
  // and returns when every call has returned.
  void Run(const std::function<void(unsigned share)>& fn);

  // The bounds of share `share` of `count` items split as evenly as possible.
  static void Split(size_t count, unsigned share, unsigned shares, size_t* begin, size_t* end);

  // Threads worth running on this machine: the processors this process may
  // use, at most `cap`.
  static unsigned Available(unsigned cap);

 private:
  void Loop(unsigned share);

  unsigned shares_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  unsigned long generation_ = 0;
  unsigned running_ = 0;
  bool stop_ = false;
};

#endif  // ZAN_TOOLS_ORDERFLIP_WORKERS_H_
