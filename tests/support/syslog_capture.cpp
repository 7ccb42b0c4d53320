/*
 * Receives syslog datagrams on a Unix socket in a temporary directory and keeps them as parsed
 * records. A background thread polls the socket and appends to a list guarded by a mutex, while
 * the query methods copy records out of it under the same mutex. Each arrival signals a condition
 * variable, which is what the waiting methods sleep on. A pipe tells the thread to stop at
 * destruction.
 */
#include "syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zan_test {

// The raw datagram is stored before any check, so a rejected one can still be inspected. The other
// fields are filled only once the whole header has been accepted.
bool ParseSyslogRecord(const std::string& datagram, SyslogRecord* record) {
  record->raw = datagram;
  if (datagram.size() < 3 || datagram[0] != '<') return false;
  std::string::size_type close = datagram.find('>');
  // Allows one to three digits between the angle brackets.
  if (close == std::string::npos || close == 1 || close > 4) return false;
  int priority = 0;
  for (std::string::size_type i = 1; i < close; ++i) {
    if (datagram[i] < '0' || datagram[i] > '9') return false;
    priority = priority * 10 + (datagram[i] - '0');
  }
  // "Mmm dd hh:mm:ss " follows the priority.
  std::string::size_type header = close + 1 + 16;
  // For "<30>" the bracket is at 3 and the header ends at 20, so index 19 must be the space after
  // the 15-character timestamp.
  if (datagram.size() < header || datagram[header - 1] != ' ') return false;
  // The first separator ends the tag; later ones belong to the text.
  std::string::size_type colon = datagram.find(": ", header);
  if (colon == std::string::npos) return false;
  std::string tag = datagram.substr(header, colon - header);
  record->pid = -1;
  if (!tag.empty() && tag.back() == ']') {
    std::string::size_type open = tag.rfind('[');
    if (open == std::string::npos) return false;
    // For "app[42]" the bracket is at 3 and the size is 7, so two characters are taken from index
    // 4: "42".
    std::string digits = tag.substr(open + 1, tag.size() - open - 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    record->pid = static_cast<pid_t>(std::atol(digits.c_str()));
    tag.resize(open);
  }
  record->priority = priority;
  record->identity = tag;
  record->text = datagram.substr(colon + 2);
  return true;
}

SyslogCapture::SyslogCapture() {
  char dir[] = "/tmp/zan_syslog.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  // mkdtemp creates the directory with mode 0700, which would keep other users from reaching the
  // socket inside.
  chmod(dir, 0755);
  socket_path_ = dir_ + "/log";
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind the syslog capture socket");
  }
  chmod(socket_path_.c_str(), 0666);
  int size = 4 << 20;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because Drain uses the socket and the pipe at once.
  drainer_ = std::thread([this] { Drain(); });
}

SyslogCapture::~SyslogCapture() {
  // Any byte wakes the poll in Drain. The join has to come before the closes, since the thread
  // uses these descriptors until it returns.
  char byte = 0;
  (void)!write(stop_pipe_[1], &byte, 1);
  drainer_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  close(socket_);
  unlink(socket_path_.c_str());
  rmdir(dir_.c_str());
}

void SyslogCapture::Drain() {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        SyslogRecord record;
        // The result is ignored on purpose: a datagram that fails to parse is recorded too, with
        // its default priority.
        ParseSyslogRecord(std::string(buffer.data(), static_cast<size_t>(n)), &record);
        record.received = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
        arrived_.notify_all();
      }
      continue;  // drain everything before looking at the stop pipe
    }
    if (fds[1].revents) return;
  }
}

std::vector<SyslogRecord> SyslogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<SyslogRecord> SyslogCapture::WithText(const std::string& text) const {
  std::vector<SyslogRecord> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SyslogRecord& r : records_) {
    if (r.text == text) found.push_back(r);
  }
  return found;
}

// The predicate runs with the mutex held, so it must not call methods of this object that lock it.
// The deadline is computed once, so records that do not match cannot prolong the wait.
std::optional<SyslogRecord> SyslogCapture::WaitFor(
    const std::function<bool(const SyslogRecord&)>& match,
    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (const SyslogRecord& r : records_) {
      if (match(r)) return r;
    }
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A record may have come in just as the time ran out, so the list is searched once more.
      for (const SyslogRecord& r : records_) {
        if (match(r)) return r;
      }
      return std::nullopt;
    }
  }
}

std::optional<SyslogRecord> SyslogCapture::WaitForText(const std::string& text,
                                                       std::chrono::milliseconds timeout) const {
  return WaitFor([&](const SyslogRecord& r) { return r.text == text; }, timeout);
}

void SyslogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace zan_test
