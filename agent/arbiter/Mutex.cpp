/*
 * Builds a lock between processes from a pthread mutex placed in anonymous shared memory. Acquire
 * first tries without waiting and falls back to a timed wait only when the lock is held; Release
 * hands it on. Only the pthread mutex itself is shared: the name, the timeout and the wait counter
 * belong to each process.
 */
#include "Mutex.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

struct MutexImpl {
  pthread_mutex_t* mutex = nullptr;
  std::string name;
  std::chrono::milliseconds timeout = Mutex::kDefaultTimeout;
};

namespace {

uint64_t wait_count = 0;

[[noreturn]] void fail(const char* prefix, int error) {
  throw std::runtime_error(std::string(prefix) + std::strerror(error));
}

constexpr char kCreateFailed[] = "Failed to create shmem mutex: ";
constexpr char kLockFailed[] = "Failed to lock shmem mutex: ";

// `timeout` from now on the clock pthread_mutex_timedlock uses.
timespec deadline_after(std::chrono::milliseconds timeout) {
  // Carries whole seconds out of the nanoseconds, as tv_nsec must stay below 1000000000. At 0.7 s
  // past a second, 1500 ms gives ns = 1200000000, so tv_sec grows by 1 + 1 and tv_nsec is
  // 200000000.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = now.tv_nsec + (timeout.count() % 1000) * 1000000LL;
  timespec at{};
  at.tv_sec = now.tv_sec + static_cast<time_t>(timeout.count() / 1000 + ns / 1000000000LL);
  at.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return at;
}

}  // namespace

Mutex::Mutex(const std::string& name) : impl_(new MutexImpl) {
  impl_->name = name;
  void* base = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    delete impl_;
    fail(kCreateFailed, error);
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Makes a lock attempt return EOWNERDEAD after the holder's death instead of waiting in vain.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int error = pthread_mutex_init(static_cast<pthread_mutex_t*>(base), &attr);
  pthread_mutexattr_destroy(&attr);
  if (error != 0) {
    munmap(base, sizeof(pthread_mutex_t));
    delete impl_;
    fail(kCreateFailed, error);
  }
  impl_->mutex = static_cast<pthread_mutex_t*>(base);
}

Mutex::~Mutex() {
  munmap(impl_->mutex, sizeof(pthread_mutex_t));
  delete impl_;
}

void Mutex::Acquire() { Acquire(impl_->timeout); }

void Mutex::Acquire(std::chrono::milliseconds timeout) {
  int error = pthread_mutex_trylock(impl_->mutex);
  if (error == EBUSY) {
    ++wait_count;
    // The deadline is absolute and set once, so a retry does not lengthen the wait.
    const timespec deadline = deadline_after(timeout);
    do {
      error = pthread_mutex_timedlock(impl_->mutex, &deadline);
    } while (error == EINTR);
  }
  // With EOWNERDEAD the caller already holds the lock. Releasing it without marking it consistent
  // would make it unusable for everyone.
  if (error == EOWNERDEAD) {
    // The holder died; whatever it left half-done stays as it is, and the
    // lock is usable again from here on.
    error = pthread_mutex_consistent(impl_->mutex);
  }
  if (error != 0) fail(kLockFailed, error);
}

void Mutex::Release() { pthread_mutex_unlock(impl_->mutex); }

const std::string& Mutex::Name() const { return impl_->name; }

void Mutex::SetTimeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }

uint64_t Mutex::WaitCount() { return wait_count; }
