// How the arbiter writes to its client: ConnectionInterface over a real
// SocketConnection on a non-blocking socket pair with small buffers, as the
// arbiter service sets its client socket up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ArbiterApplication.h"
#include "SocketConnection.h"

namespace {

using namespace std::chrono_literals;

class ClientSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
    const int size = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    connection_ = std::make_unique<SocketConnection>(fds_[0]);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Reads until `n` bytes have arrived or the writer closes.
  std::string ReadClient(size_t n) {
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
      const ssize_t r = read(fds_[1], chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, static_cast<size_t>(r));
    }
    return got;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<SocketConnection> connection_;
};

TEST_F(ClientSocket, AMessageTakenInPartsIsCompletedWithinTheTimeout) {
  std::string message(200000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread client([&] {
    // The client reads only once the buffers are full and the writer waits.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (pollfd p{fds_[0], POLLOUT, 0}; poll(&p, 1, 0) != 0;) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    received = ReadClient(message.size());
  });
  ConnectionInterface(connection_.get()).SendToClient(message, 5000);
  client.join();
  EXPECT_EQ(message, received);
}

TEST_F(ClientSocket, AMessageCutOffByTheTimeoutEndsTheConnection) {
  const auto start = std::chrono::steady_clock::now();
  try {
    ConnectionInterface(connection_.get()).SendToClient(std::string(200000, 'x'), 300);
    FAIL() << "a half-written message went unnoticed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Message write failed.", e.what());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // it waited for the client
}

TEST_F(ClientSocket, AMessageOfWhichNothingFitsIsDropped) {
  // Fill the buffers completely first.
  const std::string filler(4096, 'f');
  while (write(fds_[0], filler.data(), filler.size()) > 0) {
  }
  EXPECT_NO_THROW(ConnectionInterface(connection_.get()).SendToClient("small", 100));
  // A client that has gone: the write fails and the message is dropped.
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_NO_THROW(ConnectionInterface(connection_.get()).SendToClient("small", 100));
}

}  // namespace
