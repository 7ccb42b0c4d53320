/*
 * Talks the arbiter protocol over a TCP socket, either in the calling process or in a child
 * program that is driven by remote calls. The TCP stream and the control socket pair carry the
 * same codec messages, so one write-everything loop and one deadline-bound reader with a
 * carry-over buffer serve both. On the parent's side each call becomes a command; the child runs
 * it on its own client and sends one reply. The two sides stay in step because the next command
 * goes out only after the previous reply, so one member must not be driven from two threads at
 * once.
 */
#include "ArbiterClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "loopback.h"
#include "utlPBCCodec.h"

namespace zan_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Fractions are cut off:
// with 0.9 ms left the result is 0, and poll then only looks at what has already arrived.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process. A send may take only part of the bytes, hence the offset.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Decodes one message from the front of `buffer`, if a whole one is there.
std::optional<Items> take_message(std::string& buffer) {
  std::istringstream in(buffer, std::ios::binary);
  Items items;
  read_message(in, items, 2, 1 << 20);
  // tellg gives -1 on a failed stream. The buffer is then left whole, so the next attempt decodes
  // from the start again with more bytes appended.
  const auto used = static_cast<std::streamoff>(in.tellg());
  if (used <= 0) return std::nullopt;
  // Only the decoded bytes go; a second message that came in the same read stays for the next
  // call.
  buffer.erase(0, static_cast<size_t>(used));
  return items;
}

// Reads from `fd` into `buffer` until a whole message is there, the
// deadline passes or the peer closes. Sets `closed` on end of input.
std::optional<Items> read_message_from(int fd, std::string& buffer, Clock::time_point deadline,
                                       bool& closed) {
  for (;;) {
    // Decoding comes before poll, since a message already in the buffer would not make the
    // descriptor readable.
    if (auto items = take_message(buffer)) return items;
    if (closed) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[8192];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error, such as a connection reset, counts as closed just like end of input. A
    // time-out leaves `closed` as it was, which is how callers tell the two apart.
    if (n <= 0) {
      closed = true;
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string Encode(const Items& items) { return encode_message(items, 1, 2); }
// The count-and-character constructor keeps Code(0) as a one-byte string holding NUL; built from a
// C string it would be empty.
std::string Code(int code) { return std::string(1, static_cast<char>(code)); }
std::string ConnectMsg(const std::string& g, const std::string& m) {
  return Encode({Code(0), g, m});
}
std::string ConfigureMsg(const std::string& k, const std::string& v) {
  return Encode({Code(1), k, v});
}
std::string KeepAliveMsg(const std::string& t) { return Encode({Code(2), t}); }
std::string DisconnectMsg(const std::string& r) { return Encode({Code(3), r}); }
std::string SignalMsg(const std::string& t) { return Encode({Code(4), t}); }

// These stay unencoded, so that tests can compare them with == to what Receive decoded.
Items StillAlive(const std::string& t) { return {Code(5), t}; }
Items PeerPresent(const std::string& m) { return {Code(6), m}; }
Items PeerConnected(const std::string& m) { return {Code(7), m}; }
Items PeerSignal(const std::string& m, const std::string& t) { return {Code(8), m, t}; }
Items PeerDisconnected(const std::string& m, const std::string& r) { return {Code(9), m, r}; }
Items PeerLost(const std::string& m) { return {Code(10), m}; }

ArbiterClient::~ArbiterClient() { Close(); }

std::string ArbiterClient::Open(int port, std::chrono::milliseconds timeout, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  if (receiveBuffer > 0) {
    // Set before connect, because TCP settles its window scaling during the handshake.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage address;
  socklen_t length;
  zan_test::SocketAddress("127.0.0.1", port, &address, &length);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  if (!SendRaw("ZAN1ARBITER ")) return "token not sent";
  const auto deadline = Clock::now() + timeout;
  while (buffer_.size() < 2) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return "no OK";
    char chunk[2];
    // Asks only for what is missing of the two bytes: after a lone "O" it reads one more. Anything
    // the agent sends behind "OK" stays in the socket for Receive.
    const ssize_t n = recv(fd_, chunk, 2 - buffer_.size(), 0);
    if (n <= 0) return "closed before OK";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  if (buffer_ != "OK") return "answer was not OK: " + buffer_;
  // The same buffer holds codec messages from here on, and a leftover "OK" would be decoded as the
  // start of one.
  buffer_.clear();
  return "";
}

bool ArbiterClient::SendRaw(const std::string& bytes) { return write_all(fd_, bytes); }

std::optional<Items> ArbiterClient::Receive(std::chrono::milliseconds timeout) {
  return read_message_from(fd_, buffer_, Clock::now() + timeout, closed_);
}

bool ArbiterClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!closed_ && ms_left(deadline) > 0) {
    read_message_from(fd_, buffer_, deadline, closed_);
    buffer_.clear();
  }
  return closed_;
}

void ArbiterClient::Close() {
  // The reset to -1 below lets the destructor run after an explicit Close without closing a reused
  // descriptor number. `closed_` is untouched: it records the agent's end only.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ------------------------------------------------------------ MemberProcess
//
// Commands and replies travel over the socket pair as codec messages:
//   {"send", bytes} -> {"ok"} | {"gone"}
//   {"recv", ms}    -> {"msg", items...} | {"timeout"} | {"closed"}
//   {"closed", ms}  -> {"yes"} | {"no"}
//   {"close"}       -> {"ok"}
// The first reply, right after the fork, is {"ok"} or {"error", text}.

namespace {

Items call_over(int fd, std::string& buffer, const Items& command) {
  bool closed = false;
  // "dead" covers both a failed write and a missing reply. It matches none of the words the
  // callers test for, so they report failure.
  if (!write_all(fd, Encode(command))) return {"dead"};
  auto reply = read_message_from(fd, buffer, Clock::now() + std::chrono::seconds(120), closed);
  return reply ? *reply : Items{"dead"};
}

}  // namespace

[[noreturn]] void ServeMember(int control, int port, int receiveBuffer) {
  ArbiterClient client;
  std::string buffer;
  const std::string error = client.Open(port, std::chrono::seconds(10), receiveBuffer);
  // A failed Open is reported but does not end the process; it goes on answering commands until
  // the control socket closes.
  write_all(control, Encode(error.empty() ? Items{"ok"} : Items{"error", error}));
  for (;;) {
    bool closed = false;
    auto command = read_message_from(control, buffer, Clock::now() + std::chrono::hours(1), closed);
    // _exit runs no destructors; the kernel closes the TCP connection, so the agent sees it end
    // without a Disconnect message.
    if (!command || command->empty()) _exit(0);
    const std::string& verb = (*command)[0];
    Items reply;
    if (verb == "send" && command->size() == 2) {
      reply = {client.SendRaw((*command)[1]) ? "ok" : "gone"};
    } else if (verb == "recv" && command->size() == 2) {
      auto items = client.Receive(std::chrono::milliseconds(std::stol((*command)[1])));
      if (items) {
        // The leading word keeps the status apart from the agent's items: StillAlive("x") travels
        // as "msg", Code(5), "x", and the parent strips the first.
        reply = {"msg"};
        reply.insert(reply.end(), items->begin(), items->end());
      } else {
        reply = {client.Closed() ? "closed" : "timeout"};
      }
    } else if (verb == "closed" && command->size() == 2) {
      reply = {client.WaitClosed(std::chrono::milliseconds(std::stol((*command)[1]))) ? "yes"
                                                                                      : "no"};
    } else if (verb == "close") {
      client.Close();
      reply = {"ok"};
    } else {
      _exit(2);
    }
    if (!write_all(control, Encode(reply))) _exit(0);
  }
}

MemberProcess::MemberProcess(int port, int receiveBuffer) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  // Everything the child needs is made before the fork: between the fork
  // and the exec it may only make system calls.
  std::string program = ARBITER_MEMBER_BINARY;
  std::string port_text = std::to_string(port);
  std::string buffer_text = std::to_string(receiveBuffer);
  char* const argv[] = {program.data(), port_text.data(), buffer_text.data(), nullptr};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The member keeps only its end of the pair, as descriptor 3:
    // descriptors of the test (other members' control sockets among them)
    // would otherwise keep those members from seeing their end of input.
    if (pair[1] != 3) {
      // The copy made by dup2 does not inherit close-on-exec, so it survives execv. When the
      // descriptor is already 3, dup2 would change nothing, and the flag has to be cleared by
      // hand.
      dup2(pair[1], 3);
    } else {
      fcntl(3, F_SETFD, 0);
    }
    close_range(4, ~0U, 0);
    execv(argv[0], argv);
    // Reached only when execv fails. Exiting closes the child's end, and the parent reads that as
    // no answer.
    _exit(127);
  }
  // While the parent held this end too, it would never see end of input when the child dies.
  close(pair[1]);
  control_ = pair[0];
  std::string buffer;
  bool closed = false;
  // Longer than the 10 s the member waits for "OK", which leaves time for its own error text to
  // arrive.
  auto first = read_message_from(control_, buffer, Clock::now() + std::chrono::seconds(20), closed);
  if (!first || first->empty()) {
    open_error_ = "member process did not answer";
  } else if ((*first)[0] != "ok") {
    open_error_ = first->size() > 1 ? (*first)[1] : "unknown";
  }
}

MemberProcess::~MemberProcess() {
  if (control_ >= 0) close(control_);  // the member's loop ends on end of input
  if (pid_ > 0) {
    int status = 0;
    // Allows 100 waits of 20 ms, about 2 s, for a normal exit before SIGKILL. The blocking waitpid
    // afterwards leaves no zombie.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

Items MemberProcess::Call(const Items& command) {
  std::string buffer;
  return call_over(control_, buffer, command);
}

bool MemberProcess::Send(const std::string& bytes) { return Call({"send", bytes})[0] == "ok"; }

std::optional<Items> MemberProcess::Receive(std::chrono::milliseconds timeout) {
  Items reply = Call({"recv", std::to_string(timeout.count())});
  // Time-out, closed connection and dead member process all come back as nothing.
  if (reply[0] != "msg") return std::nullopt;
  return Items(reply.begin() + 1, reply.end());
}

std::vector<Items> MemberProcess::ReceiveAll(std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds first) {
  std::vector<Items> out;
  // ReceiveAll(300ms, 5s) waits up to 5 s for the first message, then 300 ms for each further one.
  // The larger value is used, so the first wait is never shorter than `quiet`.
  for (auto items = Receive(std::max(first, quiet)); items; items = Receive(quiet)) {
    out.push_back(*items);
  }
  return out;
}

bool MemberProcess::WaitClosed(std::chrono::milliseconds timeout) {
  return Call({"closed", std::to_string(timeout.count())})[0] == "yes";
}

void MemberProcess::Close() { Call({"close"}); }

std::vector<Items> MemberProcess::Connect(const std::string& group, const std::string& member) {
  // The KeepAlive marks the end: its answer follows the messages caused by the Connect, so no
  // quiet period has to be waited out. A third member gets two PeerPresent, then the marker, and
  // two items are returned.
  Send(ConnectMsg(group, member) + KeepAliveMsg("joined"));
  std::vector<Items> out;
  while (auto items = Receive()) {
    if (*items == StillAlive("joined")) break;
    out.push_back(*items);
  }
  return out;
}

std::vector<Items> MemberProcess::KeepAlive(const std::string& text) {
  Send(KeepAliveMsg(text));
  std::vector<Items> out;
  while (auto items = Receive()) {
    // Stored before the comparison, unlike in Connect, so the StillAlive is the last element. If a
    // wait times out first, the list ends without it and may be empty.
    out.push_back(*items);
    if (*items == StillAlive(text)) break;
  }
  return out;
}

}  // namespace zan_test
