/*
 * Runs a program through a helper process and follows it by text lines the helper writes to a
 * pipe. The constructor prepares files, environment and arguments, forks the helper and waits for
 * its "spawn" line. After that the waiting methods loop on Poll, the one reader of the pipe, which
 * turns lines into the shared state: pid_, exited_, done_ and error_. Exits therefore become known
 * only while some method polls. Running and ChildrenOf look at /proc instead of the reports.
 * Nothing is locked, so one thread at a time may use a tree.
 */
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zan_test {
namespace {

using Clock = std::chrono::steady_clock;

// Moves a descriptor above the standard ones so that dup2 in the child
// cannot clobber it.
int HighDescriptor(int fd) {
  // Yields the lowest free descriptor from 10 up. The one passed in is closed in either case, so
  // callers must use only the result. A failed open arrives as -1 and ends in the exception below.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (high < 0) throw std::runtime_error("fcntl failed");
  return high;
}

std::map<pid_t, pid_t> ParentMap() {
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return parent;
  while (struct dirent* entry = readdir(proc)) {
    char* end;
    long pid = std::strtol(entry->d_name, &end, 10);
    // /proc also holds names such as "self" and "meminfo"; only entries that are numbers
    // throughout are processes.
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // parsing starts after the last one: "7 (a) b) S 1" gives state S and parent 1.
    std::string::size_type paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2) {
      parent[static_cast<pid_t>(pid)] = ppid;
    }
  }
  closedir(proc);
  return parent;
}

}  // namespace

ProcessTree::ProcessTree(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ProcessTree needs a program");
  dir_ = MakeTempDir("zan_proc");
  int out = HighDescriptor(open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  int err = HighDescriptor(open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  int in = HighDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  report_ = fds[0];
  int report_w = HighDescriptor(fds[1]);

  // Keyed by name, so each variable reaches the program once. Removals come last: a name in both
  // env and unset_env ends up unset.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string::size_type eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  std::vector<std::string> args = {ZAN_SPAWN_BINARY, "--report-fd", "3"};
  if (!options.devlog.empty()) {
    args.push_back("--devlog");
    args.push_back(options.devlog);
  }
  if (options.user) {
    args.push_back("--user");
    args.push_back(std::to_string(options.user->first) + ":" +
                   std::to_string(options.user->second));
  }
  args.push_back("--");
  args.insert(args.end(), options.argv.begin(), options.argv.end());

  // Everything the child needs is built before the fork: the test process
  // may have threads, so the child only makes system calls.
  std::vector<char*> argv_c, envp_c;
  // These are pointers into the strings of args and env_strings, so neither vector may change from
  // here until the fork.
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env_strings) envp_c.push_back(e.data());
  envp_c.push_back(nullptr);

  helper_ = fork();
  if (helper_ < 0) throw std::runtime_error("fork failed");
  if (helper_ == 0) {
    // The sources all lie at 10 or above. Were report_w already 3, dup2 would do nothing and leave
    // its close-on-exec flag set, and the helper would start without its report pipe.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(report_w, 3) < 0) {
      // _exit skips the exit handlers and stdio buffers that the child inherited from the test
      // process.
      _exit(127);
    }
    execve(argv_c[0], argv_c.data(), envp_c.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  // While this process held a write end, read on report_ could never see the end of the pipe after
  // the helper is gone.
  close(report_w);

  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (pid_ < 0 && error_.empty() && !done_ && Clock::now() < deadline) {
    Poll(std::chrono::milliseconds(100));
  }
  // A constructor that throws gets no destructor call, so the helper has to be ended here. The
  // reason is copied first because Kill polls and may change error_.
  if (pid_ < 0) {
    std::string why = error_.empty() ? "the spawn helper did not start the program" : error_;
    Kill();
    throw std::runtime_error(why);
  }
}

ProcessTree::~ProcessTree() {
  // Must come before report_ is closed, since Kill polls it to learn that the helper has finished.
  Kill();
  if (report_ >= 0) close(report_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ProcessTree::Poll(std::chrono::milliseconds timeout) {
  if (report_ < 0 || done_) return;
  pollfd pfd = {report_, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(report_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The helper is gone: nothing more will be reported.
      if (n == 0) done_ = true;
      break;
    }
    pending_.append(buf, static_cast<size_t>(n));
    pfd.revents = 0;
    // The pipe is blocking, so another read is made only when data is already waiting.
    if (poll(&pfd, 1, 0) <= 0) break;
  }
  std::string::size_type nl;
  // A read may end in mid-line: after "exit 12 0\nexi" one report is handled and "exi" stays in
  // pending_ until its rest arrives.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "spawn") {
      in >> pid_;
    } else if (word == "exit") {
      pid_t pid;
      int status;
      if (in >> pid >> status) exited_[pid] = status;
    } else if (word == "done") {
      done_ = true;
    } else if (word == "error") {
      error_ = line.substr(6);
    }
  }
}

std::optional<int> ProcessTree::WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto it = exited_.find(pid);
    if (it != exited_.end()) return it->second;
    auto now = Clock::now();
    if (done_ || now >= deadline) return std::nullopt;
    // The cast rounds down, so the extra millisecond keeps the last wait from becoming a run of
    // zero-length polls: with 2.7 ms left it polls for 3.
    Poll(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
         std::chrono::milliseconds(1));
  }
}

bool ProcessTree::HasExited(pid_t pid) {
  Poll(std::chrono::milliseconds(0));
  return exited_.count(pid) != 0;
}

std::map<pid_t, int> ProcessTree::Exited() {
  Poll(std::chrono::milliseconds(0));
  return exited_;
}

std::vector<pid_t> ProcessTree::Running() const {
  if (helper_ <= 0) return {};
  std::map<pid_t, pid_t> parent = ParentMap();
  std::set<pid_t> found;
  // Repeats until a pass adds nothing, because pids are visited in ascending order and a child can
  // have a lower pid than its parent. With helper 100, its child 300 and that one's child 200, the
  // first pass finds 300, the second 200, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if ((ppid == helper_ || found.count(ppid)) && !found.count(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

bool ProcessTree::WaitForEmpty(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done_ && Clock::now() < deadline) Poll(std::chrono::milliseconds(50));
  return done_;
}

void ProcessTree::Kill() {
  if (helper_ <= 0) return;
  // Only the helper is signalled. It then has ten seconds to report "done" or close the pipe
  // before it is killed outright.
  kill(helper_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done_ && Clock::now() < deadline) Poll(std::chrono::milliseconds(50));
  if (!done_) kill(helper_, SIGKILL);
  while (waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call, such as the destructor's after an explicit Kill, do nothing, and keeps a
  // reused pid from being signalled.
  helper_ = -1;
}

std::string ProcessTree::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ProcessTree::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (auto [child, parent] : ParentMap()) {
    if (parent == pid) children.push_back(child);
  }
  return children;
}

std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Including the colon keeps "Cpus_allowed" from matching the line "Cpus_allowed_list:".
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::string value = line.substr(field.size() + 1);
      std::string out;
      for (char c : value) {
        if (c == '\t' || c == ' ') {
          // Leading blanks are dropped and runs become one: "\t1000\t1000" gives "1000 1000".
          if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
          out += c;
        }
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out;
    }
  }
  return "";
}

bool ProcessExists(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

}  // namespace zan_test
