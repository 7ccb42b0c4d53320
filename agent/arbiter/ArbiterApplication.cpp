#include "ArbiterApplication.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ApplicationServer.h"
#include "ArbiterProtocol.h"
#include "ArbiterState.h"
#include "Connection.h"
#include "utlPBCCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it has passed.
unsigned long remaining_ms(Clock::time_point deadline) {
  // Rounded up, so that a wait never ends before its deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<unsigned long>(left.count()) : 0;
}

void require_items(const std::vector<std::string>& items, size_t count, const char* name) {
  if (items.size() != count) {
    throw std::runtime_error(std::string("Wrong number of parameters in ") + name + " message");
  }
}

// A blocking send waits until the whole buffer is queued, however long a
// client that stopped reading takes. Non-blocking, a send takes what fits
// and SendToClient completes the rest within its time-out. Connections
// without a descriptor keep their own behaviour.
void MakeWritesTimely(Connection* connection) {
  int fd = -1;
  try {
    fd = connection->GetHandle();
  } catch (const std::exception&) {
    return;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

ArbiterApplication::ArbiterApplication() : firstMessageWaitMs_(RequestTimeoutMs()) {
  ArbiterStateLock::GetMutex();
  // Never unmapped: connection processes forked later use it for as long
  // as they live.
  void* base = mmap(nullptr, sizeof(ArbiterState), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    throw std::runtime_error(std::string("Failed to mmap shared memory: ") + std::strerror(errno));
  }
  state_ = static_cast<ArbiterState*>(base);
  state_->SetUp();
}

void ArbiterApplication::RemoveSharedObjects() {
  shm_unlink(kLegacyBlockObject);
  shm_unlink(kLegacyLockObject);
}

void ArbiterApplication::Serve(Connection* connection) {
  // A client that goes away must end its connection as lost, with its
  // peers told, rather than kill this process halfway through a write.
  std::signal(SIGPIPE, SIG_IGN);
  const uint64_t waitsBefore = Mutex::WaitCount();

  connection->WriteString("OK");
  MakeWritesTimely(connection);
  ConnectionInterface client(connection);
  Arbiter arbiter(&client, state_);
  MessageProcessor processor(connection, &arbiter);
  for (bool first = true; !arbiter.IsCompleted(); first = false) {
    try {
      processor.ProcessNext(first ? firstMessageWaitMs_ : arbiter.GetWaitTime());
    } catch (const std::exception& e) {
      LogMessage(std::string("Arbiter client error: ") + e.what(), Loggable::Error);
      arbiter.Error(e);
    }
  }

  if (const uint64_t waits = Mutex::WaitCount() - waitsBefore; waits > 0) {
    LogMessage("Arbiter lock waits on this connection: " + std::to_string(waits), Loggable::Info);
  }
}

void ConnectionInterface::SendToClient(const std::string& message, unsigned timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t written = 0;
  while (written < message.size()) {
    const int n = connection_->Write(message.data() + written, message.size() - written,
                                     remaining_ms(deadline));
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written > 0 && written < message.size()) throw std::runtime_error("Message write failed.");
}

void MessageProcessor::ProcessNext(unsigned waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // Only the bytes that arrived since the last look are followed, so a
  // message that comes in many small pieces costs no more than one that
  // comes whole.
  for (;;) {
    const size_t taken = start_ + static_cast<size_t>(frame_.Length());
    frame_.Take(buffer_.data() + taken, buffer_.size() - taken);
    if (frame_.Complete()) break;
    const unsigned long wait = remaining_ms(deadline);
    char chunk[kReadSize];
    const int n = wait > 0 ? connection_->Read(chunk, sizeof chunk, wait) : 0;
    if (n < 1) throw std::runtime_error("Message read failed.");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  const auto length = static_cast<size_t>(frame_.Length());
  std::vector<std::string> items;
  {
    std::istringstream in(buffer_.substr(start_, length), std::ios::binary);
    read_message(in, items, kArbiterSizeFormat, kArbiterMaxTotal);
  }
  start_ += length;
  frame_.Reset();
  // Handled bytes are dropped once they are at least as many as those that
  // remain, so that moving the rest costs no more than the bytes handled.
  if (2 * start_ >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }

  if (items.empty()) throw std::runtime_error("Received empty message");
  const std::string& type = items[0];
  if (type.size() > 1) throw std::runtime_error("Message type is too long");
  const int code = type.empty() ? 0 : static_cast<signed char>(type[0]);
  switch (code) {
    case CONNECT:
      require_items(items, 3, "Connect");
      arbiter_->Connect(items[1], items[2]);
      break;
    case CONFIGURE:
      require_items(items, 3, "Configure");
      arbiter_->Configure(items[1], items[2]);
      break;
    case KEEP_ALIVE:
      require_items(items, 2, "KeepAlive");
      arbiter_->KeepAlive(items[1]);
      break;
    case DISCONNECT:
      require_items(items, 2, "Disconnect");
      arbiter_->Disconnect(items[1]);
      break;
    case SIGNAL:
      require_items(items, 2, "Signal");
      arbiter_->Signal(items[1]);
      break;
    default:
      throw std::runtime_error("Unknown peer message code received");
  }
}
