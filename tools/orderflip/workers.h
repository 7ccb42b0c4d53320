// A fixed set of threads that share one job at a time: the caller hands a
// function over, every thread (the caller included) runs it on its own part,
// and the call returns once all parts are done. Used to spread the cipher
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
  // `parts` threads in all, the caller being one of them (so parts - 1 are
  // started); at least 1.
  explicit Workers(unsigned parts);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned parts() const { return parts_; }

  // Runs fn(part) for part = 0 .. parts() - 1, part 0 on the calling thread,
  // and returns when every call has returned.
  void Run(const std::function<void(unsigned part)>& fn);

  // The bounds of part `part` of `count` items split as evenly as possible.
  static void Split(size_t count, unsigned part, unsigned parts, size_t* begin, size_t* end);

  // Threads worth running on this machine: the processors this process may
  // use, at most `cap`.
  static unsigned Available(unsigned cap);

 private:
  void Loop(unsigned part);

  unsigned parts_;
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
