// The arbiter lock between real processes: a robust, process-shared mutex
// that the processes forked after its creation share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "Mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

class MutexTest : public ::testing::Test {
 protected:
  // Forks a child that takes the lock, reports it on a pipe, keeps it for
  // `holdMs` and then either releases it or dies holding it. With
  // `released` given, the child writes one byte there just before it
  // releases the lock; the caller owns the read end.
  pid_t HoldInChild(int holdMs, bool release, int* released = nullptr) {
    int ready[2];
    int told[2] = {-1, -1};
    EXPECT_EQ(0, pipe(ready));
    if (released != nullptr) {
      EXPECT_EQ(0, pipe2(told, O_NONBLOCK));
    }
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      mutex_.Acquire();
      (void)!write(ready[1], "x", 1);
      usleep(holdMs * 1000);
      if (told[1] >= 0) (void)!write(told[1], "r", 1);
      if (release) mutex_.Release();
      _exit(0);
    }
    close(ready[1]);
    if (released != nullptr) {
      close(told[1]);
      *released = told[0];
    }
    char c;
    EXPECT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    return child;
  }

  static void Reap(pid_t child) {
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
  }

  Mutex mutex_{"TestLock"};
};

TEST_F(MutexTest, FreeLockIsTakenAtOnce) {
  EXPECT_EQ("TestLock", mutex_.Name());
  const uint64_t waits = Mutex::WaitCount();
  for (int i = 0; i < 3; ++i) MutexLock lock(mutex_);
  EXPECT_EQ(waits, Mutex::WaitCount());
}

TEST_F(MutexTest, PassesToAWaiterWhenTheHolderReleases) {
  int released = -1;
  const pid_t child = HoldInChild(300, true, &released);
  const uint64_t waits = Mutex::WaitCount();
  mutex_.Acquire();
  char c = 0;
  const bool after_release = read(released, &c, 1) == 1;
  mutex_.Release();
  Reap(child);
  close(released);
  EXPECT_TRUE(after_release) << "taken while the holder still had it";
  EXPECT_EQ(waits + 1, Mutex::WaitCount());
}

TEST_F(MutexTest, LockOfADeadHolderIsTakenAtOnce) {
  Reap(HoldInChild(0, false));
  const auto start = Clock::now();
  mutex_.Acquire();
  EXPECT_LT(Clock::now() - start, Mutex::kDefaultTimeout);
  mutex_.Release();
  MutexLock again(mutex_);  // and it is sound afterwards
}

TEST_F(MutexTest, AHolderBeyondTheTimeoutFailsTheWaiter) {
  int released = -1;
  const pid_t child = HoldInChild(1500, true, &released);
  mutex_.SetTimeout(milliseconds(200));
  const auto start = Clock::now();
  EXPECT_EQ(std::string("Failed to lock shmem mutex: ") + std::strerror(ETIMEDOUT),
            error_of([&] { mutex_.Acquire(); }));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  // A longer wait of its own outlasts the holder.
  mutex_.Acquire(milliseconds(10000));
  mutex_.Release();
  Reap(child);
  close(released);
}

}  // namespace
