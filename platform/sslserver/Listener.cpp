#include "Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "ServerLimits.h"
#include "SocketServer.h"

namespace sslserver {
namespace {

// Wait after accept() ran out of descriptors, so that a connection left in
// the backlog does not make the loop spin.
constexpr long kDescriptorBackoffNs = 100 * 1000 * 1000;

// Most connections accepted in one pass of the loop, so that a burst of
// clients cannot hold off the termination check for long.
constexpr int kAcceptsPerPass = 16;

// SIGCHLD's handler. Its only work is to interrupt the wait, so that an
// ended connection process is reaped at once; the loop reaps on every pass
// anyway. It writes nothing: every page the server writes after a fork is
// copied, once per connection.
void OnChildEnded(int) {}

std::string ErrorText(int error) { return std::strerror(error); }

// Owns the listening sockets.
class ListeningSockets {
 public:
  ListeningSockets() = default;
  ~ListeningSockets() {
    for (int fd : fds_) close(fd);
  }
  ListeningSockets(const ListeningSockets&) = delete;
  ListeningSockets& operator=(const ListeningSockets&) = delete;

  void Add(int fd) { fds_.push_back(fd); }
  const std::vector<int>& fds() const { return fds_; }
  // In a connection process: the listening sockets belong to the server.
  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Blocks SIGCHLD and installs a handler that only sets a flag, so that a
// wait with wait_mask() (ppoll unblocks it atomically) is interrupted by an
// ending connection process. Restore() puts both back, on exit and in every
// connection process.
class ChildSignal {
 public:
  ChildSignal() {
    // The kernel's own record of the action as it was (handler, flags,
    // restorer as the C library set them), to be handed back as it is.
    syscall(SYS_rt_sigaction, SIGCHLD, nullptr, &old_action_, sizeof(uint64_t));
    struct sigaction action {};
    action.sa_handler = OnChildEnded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;  // no SA_RESTART: interrupt the wait
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
      throw std::runtime_error("Cannot install the SIGCHLD handler: " + ErrorText(errno));
    }
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    std::memcpy(&old_mask_, &old_mask, sizeof old_mask_);
    wait_mask_ = old_mask;
    sigdelset(&wait_mask_, SIGCHLD);
  }
  ~ChildSignal() { Restore(); }
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;

  // The mask to wait with: the caller's, with SIGCHLD let through.
  const sigset_t* wait_mask() const { return &wait_mask_; }

  // By direct system calls, which share their code page with the others a
  // connection process makes: the library's signal functions would be two
  // more pages for each connection process to map.
  void Restore() {
    syscall(SYS_rt_sigaction, SIGCHLD, &old_action_, nullptr, sizeof(uint64_t));
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask_, nullptr, sizeof(uint64_t));
  }

 private:
  // Room for the kernel's record of a signal action (its layout on x86-64;
  // other layouts are no larger). Only ever handed back as it was read.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  };

  KernelSigaction old_action_{};
  uint64_t old_mask_ = 0;  // the kernel's form: signals 1 to 64
  sigset_t wait_mask_{};
};

bool SameAddress(const addrinfo* a, const addrinfo* b) {
  return a->ai_family == b->ai_family && a->ai_addrlen == b->ai_addrlen &&
         std::memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

uint16_t PortOf(const addrinfo* ai) {
  if (ai->ai_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
}

// Address families the host may lack; an address of such a family is
// skipped as long as another one can be bound.
bool FamilyUnavailable(int error) {
  return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

// Closes a descriptor unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens a listening socket for one address. Returns -1 when the host lacks
// the address's family (`unavailable` then tells why), throws on any other
// failure.
int Listen(const addrinfo* ai, const std::string& where, int& unavailable) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    if (FamilyUnavailable(errno)) {
      unavailable = errno;
      return -1;
    }
    throw std::runtime_error("Cannot listen on " + where + ": " + ErrorText(errno));
  }
  FdGuard guard(fd);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set here once, the kernel gives both to every connection accepted: no
  // replies held back to be joined with others, and a peer that vanished
  // without a word (host down, cable pulled) noticed, so that its
  // connection process ends.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // IPv4 gets its own socket, so the IPv6 one must not claim it too.
  if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (FamilyUnavailable(errno)) {
      unavailable = errno;
      return -1;
    }
    throw std::runtime_error("Cannot listen on " + where + ": " + ErrorText(errno));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    throw std::runtime_error("Cannot listen on " + where + ": " + ErrorText(errno));
  }
  return guard.release();
}

void Bind(const std::string& port, const std::string& address, ListeningSockets& sockets) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string where = address + ":" + port;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(address == "*" ? nullptr : address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw std::runtime_error("Cannot resolve " + where + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  // An empty or zero port would listen on a port chosen by the kernel,
  // where no client would look.
  if (PortOf(found) == 0) throw std::runtime_error("Cannot listen on " + where + ": no port given");
  int unavailable = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    bool duplicate = false;
    for (const addrinfo* earlier = found; earlier != ai; earlier = earlier->ai_next) {
      duplicate = duplicate || SameAddress(earlier, ai);
    }
    if (duplicate) continue;
    int fd = Listen(ai, where, unavailable);
    if (fd >= 0) sockets.Add(fd);
  }
  if (sockets.fds().empty()) {
    throw std::runtime_error("Cannot listen on " + where + ": " + ErrorText(unavailable));
  }
}

// The connection processes alive (or ended and not yet reaped). Room for
// all of them is taken once, so that serving a connection allocates nothing
// in the server.
class ConnectionProcesses {
 public:
  bool Full() const { return count_ >= pids_.size(); }
  void Add(pid_t pid) { pids_[count_++] = pid; }

  // Reaps every connection process that has ended. Runs on every pass of
  // the loop: while clients keep the listening socket readable, ppoll
  // returns without ever delivering SIGCHLD, so reaping only on the signal
  // would leave ended processes counted against the bound until the backlog
  // drains.
  void Reap() {
    // The kernel names an ended child: one call when none has ended, instead
    // of one per connection process.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      pid_t* it = std::find(begin(), end(), info.si_pid);
      if (it == end()) {
        // A child the server did not start is left to its owner; ours are
        // asked one by one.
        ReapEach();
        return;
      }
      while (waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      Remove(it);
    }
    // A process reaped by someone else would hold its place for ever: when
    // the bound is reached, each one is asked.
    if (Full()) ReapEach();
  }

 private:
  pid_t* begin() { return pids_.data(); }
  pid_t* end() { return pids_.data() + count_; }

  void ReapEach() {
    for (pid_t* it = begin(); it != end();) {
      pid_t r = waitpid(*it, nullptr, WNOHANG);
      if (r == *it || (r < 0 && errno == ECHILD)) {
        it = Remove(it);
      } else {
        ++it;
      }
    }
  }
  // Order does not matter: the last one takes the place of the one removed.
  pid_t* Remove(pid_t* it) {
    *it = pids_[--count_];
    return it;
  }

  // Kept in the loop's own frame rather than on the heap: every page the
  // server writes after a fork is copied once more, and the stack page is
  // written anyway.
  std::array<pid_t, kMaxConnectionProcesses> pids_;
  size_t count_ = 0;
};

// Whether a connection waits on the listening socket `fd`, asked without
// waiting.
bool ConnectionWaiting(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
}

// The connection process. Never returns.
[[noreturn]] void RunConnection(int fd, ListeningSockets& sockets, ChildSignal& child_signal,
                                ConnectionHandler& handler, pid_t server) {
  // The connection ends with its server: a server that is killed or stops
  // takes its connection processes along, so that they neither escape the
  // bound of a later server nor keep serving state the server has left.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server) _exit(1);
  child_signal.Restore();
  sockets.CloseAll();
  int status = 1;
  try {
    status = handler.Serve(fd);
  } catch (...) {
    // Nothing may leave this process: above it is the server's own stack.
    status = 1;
  }
  close(fd);
  // Output a handler left buffered on the standard streams is written out.
  // Asking first, instead of flushing every stream, leaves their pages
  // unwritten in the usual case: each page written here is one more copy.
  for (FILE* stream : {stdout, stderr}) {
    if (__fpending(stream) > 0) std::fflush(stream);
  }
  _exit(status);
}

}  // namespace

void RunListener(const std::string& port, const std::string& address, ConnectionHandler& handler) {
  ListeningSockets sockets;
  Bind(port, address, sockets);
  ChildSignal child_signal;
  ConnectionProcesses children;
  long backoff_ns = 0;
  // The wait writes its results into these on every pass: in the loop's
  // own frame they land on a page the loop writes anyway, where on the heap
  // they would cost a page copy per connection. Rare hosts with more
  // addresses than that use the heap.
  std::array<pollfd, 4> polled_here{};
  std::vector<pollfd> polled_elsewhere;
  std::span<pollfd> polled(polled_here.data(), sockets.fds().size());
  if (sockets.fds().size() > polled_here.size()) {
    polled_elsewhere.resize(sockets.fds().size());
    polled = polled_elsewhere;
  }
  for (size_t i = 0; i < polled.size(); ++i) polled[i] = {sockets.fds()[i], POLLIN, 0};

  const pid_t server = getpid();
  // Nothing buffered may be written twice, by the server and by a
  // connection process. The loop and the handler's PollInterval() and
  // Interrupt() write nothing through stdio, so one flush here covers every
  // fork below; a flush before each fork would write to the streams' pages
  // and have them copied once per connection.
  std::fflush(nullptr);

  for (;;) {
    children.Reap();
    handler.Interrupt();

    int interval = handler.PollInterval();
    timespec timeout{interval < 1 ? 1 : interval, 0};
    size_t count = polled.size();
    if (backoff_ns > 0) {
      timeout = {0, backoff_ns};
      backoff_ns = 0;
      count = 0;
    } else if (children.Full()) {
      count = 0;  // wait for an ended process (SIGCHLD) or the next check
    }
    for (pollfd& p : polled) p.revents = 0;
    // Only a server at its bound of connection processes is woken by one
    // that ends: otherwise ended ones are reaped on the next pass, at the
    // next connection or after the poll interval, which spares the server a
    // wake-up for every connection it serves.
    const sigset_t* mask = children.Full() ? child_signal.wait_mask() : nullptr;
    int ready = ppoll(polled.data(), count, &timeout, mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Waiting for connections failed: " + ErrorText(errno));
    }
    for (const pollfd& p : polled) {
      if ((p.revents & POLLIN) == 0) continue;
      // Every connection waiting on this socket, within the bound: a pass
      // of the loop per connection would reap and check again in between.
      for (int accepted = 0; accepted < kAcceptsPerPass && !children.Full() && backoff_ns == 0;
           ++accepted) {
        // After the first, only while a connection is waiting: an accept
        // that finds none sets errno, and the thread's page that holds it
        // has just been shared with the new connection process, so writing
        // it would copy the page once per connection.
        if (accepted > 0 && !ConnectionWaiting(p.fd)) break;
        // Blocking socket, inherited by the connection process and by any
        // program it starts with the socket.
        int fd = accept4(p.fd, nullptr, nullptr, 0);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            backoff_ns = kDescriptorBackoffNs;
          }
          if (errno == ECONNABORTED || errno == EINTR) continue;  // that client is gone
          break;                                                  // EAGAIN: none left
        }
        pid_t pid = fork();
        if (pid == 0) RunConnection(fd, sockets, child_signal, handler, server);
        close(fd);
        if (pid < 0) {
          backoff_ns = kDescriptorBackoffNs;  // out of processes: the client sees a close
          break;
        }
        children.Add(pid);
      }
    }
  }
}

void DetachFromServer() { prctl(PR_SET_PDEATHSIG, 0); }

}  // namespace sslserver
