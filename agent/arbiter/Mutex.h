// A lock shared by a process and every process it forks afterwards.
//
// The lock is a robust, process-shared mutex in an anonymous shared mapping
// made when the Mutex is constructed, so it has no name in the file system
// that anyone could create first, hold or remove; only processes forked
// from its creator after construction can reach it. Waiters block in the
// kernel and the lock passes to one of them the moment it is released.
// A holder that dies while holding it is detected by the next waiter, which
// takes the lock at once. Acquire() waits at most the lock's timeout. The
// lock is not re-entrant.
#ifndef ZAN_AGENT_MUTEX_H_
#define ZAN_AGENT_MUTEX_H_

#include <chrono>
#include <cstdint>
#include <string>

struct MutexImpl;

class Mutex {
 public:
  // The longest Acquire() waits unless told otherwise.
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Maps and initialises the lock; `name` identifies it in messages. Throws
  // std::runtime_error "Failed to create shmem mutex: " + the system's
  // error text.
  explicit Mutex(const std::string& name);
  // Unmaps the lock in this process; does not release it.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, waiting at most `timeout` (default: the lock's
  // timeout), or throws std::runtime_error "Failed to lock shmem mutex: " +
  // the system's error text (ETIMEDOUT after a wait in vain).
  void Acquire();
  void Acquire(std::chrono::milliseconds timeout);
  // Releases the lock. Only the holder calls it.
  void Release();

  // The name given at construction.
  const std::string& Name() const;
  // The wait of Acquire() without an argument, for this process.
  void SetTimeout(std::chrono::milliseconds timeout);

  // Number of acquisitions in this process, over all Mutex objects, that
  // found the lock held and had to wait: a measure of contention.
  static uint64_t WaitCount();

 private:
  MutexImpl* impl_;
};

// Holds a Mutex for its own lifetime.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Acquire(); }
  MutexLock(Mutex& mutex, std::chrono::milliseconds timeout) : mutex_(mutex) {
    mutex_.Acquire(timeout);
  }
  ~MutexLock() { mutex_.Release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

#endif  // ZAN_AGENT_MUTEX_H_
