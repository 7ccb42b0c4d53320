// Waits bounded by a time account that the kernel keeps.
#include "wait_readable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace {

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

long Nanoseconds(const timespec& t) { return t.tv_sec * 1000000000L + t.tv_nsec; }

void OnAlarm(int) {}

TEST_F(SocketPair, ReadableEmptyAndEndOfStream) {
  timespec left = MillisecondsLeft(30);
  EXPECT_EQ(WaitReadable(fds_[0], left), 0) << "nothing to read";
  EXPECT_EQ(Nanoseconds(left), 0);
  EXPECT_EQ(WaitReadable(fds_[0], left), 0) << "an exhausted account waits no more";

  left = MillisecondsLeft(5000);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  EXPECT_EQ(WaitReadable(fds_[0], left), 1);
  EXPECT_GT(Nanoseconds(left), 0);
  EXPECT_LE(Nanoseconds(left), 5000000000L);

  char c;
  ASSERT_EQ(read(fds_[0], &c, 1), 1);
  shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(WaitReadable(fds_[0], left), 1) << "end of stream is for the read to report";
}

// A signal ends the wait early and the account keeps what was waited: waits
// resumed with the same account end when the first budget is spent, not a
// whole budget later.
TEST_F(SocketPair, ASignalLeavesTheTimeWaitedOffTheAccount) {
  struct sigaction action {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the wait is cut short
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  itimerval every{{0, 40000}, {0, 40000}};  // every 40 ms
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

  timespec left = MillisecondsLeft(300);
  int interrupted = 0;
  int ready;
  while ((ready = WaitReadable(fds_[0], left)) < 0) {
    ASSERT_EQ(errno, EINTR);
    ASSERT_LT(Nanoseconds(left), 300000000L);
    ++interrupted;
    ASSERT_LT(interrupted, 100) << "the account does not run down";
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(ready, 0);
  EXPECT_GE(interrupted, 1);
}

}  // namespace
