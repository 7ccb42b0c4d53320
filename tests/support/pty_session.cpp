/*
 * Starts a program on one side of a pseudo-terminal and drives it from the other, master_. Once
 * Start has succeeded, Pump does all the reading: it appends bytes from the terminal and the
 * optional pipes to one buffer per stream. The ReadUntil methods, WaitForEcho and Wait call it
 * while they wait, so output keeps flowing whichever of them is running. Buffers are never cut; a
 * mark per stream records how far the dialogue has been matched. Reap stores the wait status once,
 * and Wait and the destructor go by it.
 */
#include "pty_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take that as waiting without limit. Less than a millisecond
// left counts as 0, which callers treat as expired.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The -1 makes a second close harmless and tells Pump that the stream is finished.
void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Builds the child's environment: ours (unless cleared) with the given
// entries added, an entry with the same name replaced.
std::vector<std::string> make_env(const PtySession::Options& o) {
  std::vector<std::string> env;
  if (!o.clear_env)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& add : o.env) {
    std::string name = add.substr(0, add.find('='));
    bool replaced = false;
    for (auto& cur : env) {
      // Comparing with the "=" keeps "HOME" from replacing "HOMEPAGE=x". The loop runs on after a
      // match, so duplicates of the name are replaced too.
      if (cur.compare(0, name.size() + 1, name + "=") == 0) {
        cur = add;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(add);
  }
  return env;
}

}  // namespace

PtySession::~PtySession() {
  // A raw wait status is never negative, so status_ < 0 means not yet reaped. After reaping, the
  // pid may belong to another process and must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  close_fd(&master_);
  close_fd(&out_pipe_);
  close_fd(&err_pipe_);
}

bool PtySession::Start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  if (pid_ > 0 || options.argv.empty()) {
    // The message from fail ends with the text for errno, which would otherwise be a leftover from
    // some earlier call.
    errno = EINVAL;
    return fail("session already started or no program");
  }
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (options.raw_output) {
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
      // Set before the fork, so it already holds for the program's first byte of output.
      t.c_oflag &= ~OPOST;
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  // A pair left at -1 means the stream is not captured: the child then uses the terminal for it,
  // and Pump skips it.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  if (options.capture_stderr && pipe2(err, O_CLOEXEC) != 0) return fail("pipe");

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env = make_env(options);
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so this has to precede
    // TIOCSCTTY. The program can then reach the terminal through /dev/tty as well.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(out[1] >= 0 ? out[1] : slave, 1);
    dup2(err[1] >= 0 ? err[1] : slave, 2);
    // The child keeps only its three standard streams.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (cwd && chdir(cwd) != 0) _exit(127);
    // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE would
    // otherwise pass that on.
    signal(SIGPIPE, SIG_DFL);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  // The parent must drop its copies of the child's ends. While it held them, the terminal would
  // not read EIO and the pipes would not reach their end after the program has gone.
  close(slave);
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  out_pipe_ = out[0];
  err_pipe_ = err[0];
  return true;
}

bool PtySession::Pump(int timeout_ms) {
  struct pollfd fds[3];
  std::string* bufs[3];
  int* owners[3];
  int n = 0;
  auto add = [&](int* fd, std::string* buf) {
    if (*fd < 0) return;
    fds[n] = {*fd, POLLIN, 0};
    bufs[n] = buf;
    owners[n] = fd;
    ++n;
  };
  // After its other side closes, the terminal would report POLLHUP at every poll and turn the
  // waiting loops into busy ones.
  if (!master_eof_) add(&master_, &output_);
  add(&out_pipe_, &stdout_);
  add(&err_pipe_, &stderr_);
  if (n == 0) return false;
  int r = poll(fds, n, timeout_ms);
  // An interrupted poll counts as a round without data; callers go on under their own deadlines.
  if (r < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    // One read per ready stream: the descriptors are blocking, so a second could hang. Longer
    // output is picked up by the next call.
    ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
    if (got > 0) {
      bufs[i]->append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      // The terminal reads EIO once the last holder of its other side closed.
      // The terminal itself stays open until the session ends: closing it
      // would hang it up and could signal a program that is still exiting.
      if (owners[i] == &master_)
        master_eof_ = true;
      else
        close_fd(owners[i]);
    }
  }
  return true;
}

bool PtySession::ReadUntilIn(const std::string* buffer, size_t* mark, const std::string& text,
                             int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searches the whole buffer from the mark, so text split between two reads is still found, as
    // is text that arrived before the call. With "Name: Password: " buffered, matching "Name: "
    // moves the mark to 6, and the next search starts at "Password". A failed search leaves the
    // mark alone.
    size_t at = buffer->find(text, *mark);
    if (at != std::string::npos) {
      *mark = at + text.size();
      return true;
    }
    int left = remaining_ms(deadline);
    if (left == 0 || !Pump(left)) return false;
  }
}

bool PtySession::ReadUntil(const std::string& text, int timeout_ms) {
  return ReadUntilIn(&output_, &mark_, text, timeout_ms);
}

bool PtySession::ReadStdoutUntil(const std::string& text, int timeout_ms) {
  return ReadUntilIn(&stdout_, &out_mark_, text, timeout_ms);
}

bool PtySession::ReadStderrUntil(const std::string& text, int timeout_ms) {
  return ReadUntilIn(&stderr_, &err_mark_, text, timeout_ms);
}

bool PtySession::Write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(master_, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

bool PtySession::SendEof() {
  struct termios t;
  if (!GetTermios(&t)) return false;
  return Write(std::string(1, static_cast<char>(t.c_cc[VEOF])));
}

bool PtySession::GetTermios(struct termios* t) const {
  // On Linux the terminal's settings can be read through either side.
  return master_ >= 0 && tcgetattr(master_, t) == 0;
}

bool PtySession::EchoOn() const {
  struct termios t;
  return GetTermios(&t) && (t.c_lflag & ECHO) != 0;
}

bool PtySession::WaitForEcho(bool on, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct termios t;
    if (!GetTermios(&t)) return false;
    if (((t.c_lflag & ECHO) != 0) == on) return true;
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    // A change of echo wakes no poll, so the settings are looked at again after 10 ms at the
    // latest.
    Pump(left < 10 ? left : 10);  // keep output flowing while polling
  }
}

void PtySession::Reap(bool block) {
  // Once the status is stored, another waitpid could only fail or, with a reused pid, collect a
  // different child.
  if (pid_ <= 0 || status_ >= 0) return;
  int st;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the program runs, and status_ stays -1.
  if (r == pid_) status_ = st;
}

int PtySession::Wait(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Reap(false);
    if (status_ >= 0) break;
    int left = remaining_ms(deadline);
    if (left == 0) return -1;
    // Short rounds notice the exit soon, and reading meanwhile keeps the program from blocking on
    // a full pipe. With all streams closed Pump returns at once, so the sleep prevents spinning.
    if (!Pump(left < 20 ? left : 20)) usleep(5000);
  }
  // The program is gone; take what is still buffered in the terminal and
  // pipes (a grandchild holding them open does not delay us long).
  auto drain_deadline = Clock::now() + std::chrono::milliseconds(500);
  while ((!master_eof_ || out_pipe_ >= 0 || err_pipe_ >= 0) && remaining_ms(drain_deadline) > 0) {
    size_t before = output_.size() + stdout_.size() + stderr_.size();
    // Counts open streams, because a stream that closes is progress even without new bytes.
    // Draining stops after a round that brought neither.
    int open_before = !master_eof_ + (out_pipe_ >= 0) + (err_pipe_ >= 0);
    Pump(50);
    int open_after = !master_eof_ + (out_pipe_ >= 0) + (err_pipe_ >= 0);
    if (output_.size() + stdout_.size() + stderr_.size() == before && open_after == open_before)
      break;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Death by SIGKILL (9) gives 137, the same value as a program that exits with code 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::string PtySession::Lf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only directly before a newline: "a\r\r\nb\r" becomes "a\r\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}
