// SharedBlock and Mutex over real POSIX shared memory. The objects are named
// after the test process, so these tests never meet an agent or each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "Mutex.h"
#include "SharedBlock.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string unique(const char* what) {
  return std::string("ZanTest") + what + std::to_string(getpid());
}

// Mode bits of a shared-memory object, or -1 when it does not exist.
int object_mode(const std::string& object) {
  const int fd = shm_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return static_cast<int>(st.st_mode & 07777);
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

class SharedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedBlock::Delete(name_); }
  void TearDown() override { SharedBlock::Delete(name_); }
  const std::string name_ = unique("Block");
};

TEST_F(SharedBlockTest, CreateMakesAZeroFilledPrivateBlock) {
  SharedBlock::Create(name_, 100000);
  EXPECT_EQ(0600, object_mode("/" + name_));
  SharedBlock block(name_, 100000);
  const auto* bytes = static_cast<const unsigned char*>(block.BaseAddress());
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST_F(SharedBlockTest, OpenCreateAndDeleteReportTheSystemError) {
  EXPECT_EQ(std::string("Failed to open shared memory: ") + std::strerror(ENOENT),
            error_of([&] { SharedBlock block(name_, 16); }));
  SharedBlock::Create(name_, 16);
  EXPECT_EQ(std::string("Failed to open shared memory: ") + std::strerror(EEXIST),
            error_of([&] { SharedBlock::Create(name_, 16); }));
  // A block shorter than asked for is refused instead of crashing its user.
  EXPECT_EQ(std::string("Failed to mmap shared memory: ") + std::strerror(EINVAL),
            error_of([&] { SharedBlock block(name_, 1 << 20); }));
  SharedBlock::Delete(name_);
  SharedBlock::Delete(name_);  // deleting a missing block is harmless
  EXPECT_NO_THROW(SharedBlock::Create(name_, 16));
}

TEST_F(SharedBlockTest, MappingsShareWritesAcrossObjectsAndProcesses) {
  SharedBlock::Create(name_, 4096);
  SharedBlock first(name_, 4096);
  SharedBlock second(name_, 4096);
  ASSERT_NE(first.BaseAddress(), second.BaseAddress());
  static_cast<char*>(first.BaseAddress())[10] = 'a';
  EXPECT_EQ('a', static_cast<char*>(second.BaseAddress())[10]);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharedBlock mine(name_, 4096);
    static_cast<char*>(mine.BaseAddress())[4095] = 'z';
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ('z', static_cast<char*>(first.BaseAddress())[4095]);
  // Unmapping one view leaves the object and the other views intact.
  SharedBlock::Delete(name_);
  EXPECT_EQ('a', static_cast<char*>(second.BaseAddress())[10]);
}

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override { Mutex(name_).ForceRelease(); }
  void TearDown() override { Mutex(name_).ForceRelease(); }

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
      Mutex mutex(name_);
      mutex.Acquire();
      (void)!write(ready[1], "x", 1);
      usleep(holdMs * 1000);
      if (told[1] >= 0) (void)!write(told[1], "r", 1);
      if (release) mutex.Release();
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

  const std::string name_ = unique("Lock");
};

TEST_F(MutexTest, FreeLockIsTakenAtOnceAsANamedObject) {
  Mutex mutex(name_);
  EXPECT_EQ("/ZANAgent" + name_, mutex.Name());
  mutex.ForceRelease();  // harmless on a free lock
  const uint64_t waits = Mutex::WaitCount();
  {
    MutexLock lock(mutex);
    EXPECT_EQ(0700, object_mode("/ZANAgent" + name_));
  }
  EXPECT_EQ(-1, object_mode("/ZANAgent" + name_));
  EXPECT_EQ(waits, Mutex::WaitCount());
}

TEST_F(MutexTest, WaitsForAHolderThatReleasesWithinTheWait) {
  int released = -1;
  const pid_t child = HoldInChild(500, true, &released);
  const uint64_t waits = Mutex::WaitCount();
  Mutex mutex(name_);
  mutex.Acquire();
  char c = 0;
  const bool after_release = read(released, &c, 1) == 1;
  mutex.Release();
  Reap(child);
  close(released);
  EXPECT_TRUE(after_release) << "taken while the holder still had it";
  EXPECT_GT(Mutex::WaitCount(), waits);
  EXPECT_LT(Mutex::WaitCount(), waits + 15);
}

TEST_F(MutexTest, LockOfADeadHolderStaysUntilForceRelease) {
  Reap(HoldInChild(0, false));
  Mutex mutex(name_);
  const uint64_t waits = Mutex::WaitCount();
  const auto start = Clock::now();
  EXPECT_EQ(std::string("Failed to lock shmem mutex: ") + std::strerror(EEXIST),
            error_of([&] { mutex.Acquire(); }));
  // 16 attempts with 15 sleeps of 312.5 ms between them.
  EXPECT_EQ(waits + 15, Mutex::WaitCount());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4680));

  mutex.ForceRelease();
  mutex.Acquire();
  EXPECT_EQ(waits + 15, Mutex::WaitCount());
  mutex.Release();
}

}  // namespace
