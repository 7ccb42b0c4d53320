// A named lock shared by all processes of the agent's user.
//
// The lock has no contents: it is held exactly while the POSIX shared-memory
// object "/ZANAgent" + name exists. Acquire() creates it exclusively (mode
// 0700), Release() removes the name. Waiters are not queued: Acquire() tries
// 16 times, sleeping 312,500 microseconds between tries (about 4.7 seconds in
// all), and whoever next finds the name free wins. The lock is not
// re-entrant, and a lock left by a process that died while holding it stays
// held until someone calls ForceRelease().
#ifndef ZAN_AGENT_MUTEX_H_
#define ZAN_AGENT_MUTEX_H_

#include <cstdint>
#include <string>

struct MutexImpl;

class Mutex {
 public:
  // Builds the object name; acquires nothing.
  explicit Mutex(const std::string& name);
  // Frees the implementation; does not release the lock.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, or throws std::runtime_error "Failed to lock shmem
  // mutex: " + the system's error text of the last attempt.
  void Acquire();
  // Closes the held descriptor and removes the name. Only the holder calls it.
  void Release();
  // The same, for a process that does not hold the lock: clears a lock left
  // behind by a holder that died. Harmless on a free lock.
  void ForceRelease();

  // The object name, "/ZANAgent" + name.
  const std::string& Name() const;

  // Number of sleeps that Acquire() has made in this process so far, over
  // all Mutex objects: a measure of contention.
  static uint64_t WaitCount();

 private:
  MutexImpl* impl_;
};

struct MutexImpl {
  static const char kSHMPrefix[];
  static constexpr int kAttempts = 16;
  static constexpr unsigned kSleepMicroseconds = 312500;
  int fd = -1;
  std::string name;
};

// Holds a Mutex for its own lifetime.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Acquire(); }
  ~MutexLock() { mutex_.Release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

#endif  // ZAN_AGENT_MUTEX_H_
