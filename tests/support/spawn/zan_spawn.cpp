// zan_spawn: runs one program for a test and keeps its whole process tree
// under control.
//
//   zan_spawn --report-fd N [--devlog SOCKET] [--user UID:GID] -- PROGRAM [ARG...]
//
// The helper becomes a child subreaper, so every process the program leaves
// behind (a daemon that detaches, its workers, their orphans) stays in its
// subtree. It reaps them all and reports on descriptor N, one line each:
//   spawn PID          the program was forked with this pid
//   exit PID STATUS    a process of the tree ended; STATUS is the raw
//                      waitpid status in decimal
//   error TEXT         the helper could not do its job
//   done               the tree is empty; the helper exits with status 0
// SIGTERM to the helper kills every process of the tree (SIGKILL), reaps
// them and ends with "done".
//
// --devlog runs the tree in a private mount namespace whose /dev is a fresh
// tmpfs holding bind mounts of the devices a program needs (null, zero,
// full, random, urandom, tty, ptmx, pts/, and the real shm/ so that shared
// memory is shared with the test) and SOCKET bound at /dev/log, so that
// syslog(3) reaches the test's capture socket. Nothing changes outside the
// namespace.
//
// --user drops to the given ids (no supplementary groups) before exec.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

int report_fd = -1;

void Report(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void Fail(const std::string& what) {
  Report("error " + what + ": " + std::strerror(errno));
  _exit(125);
}

void BindFile(const std::string& from, const std::string& to) {
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) Fail("create " + to);
  close(fd);
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("bind " + to);
}

void BindDir(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0755) != 0) Fail("mkdir " + to);
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("bind " + to);
  }
}

void PrivateDevWithLog(const std::string& socket) {
  if (unshare(CLONE_NEWNS) != 0) Fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");
  char hold[] = "/tmp/zan_spawn_dev.XXXXXX";
  if (mkdtemp(hold) == nullptr) Fail("mkdtemp");
  std::string saved = hold;
  if (mount("/dev", hold, nullptr, MS_BIND | MS_REC, nullptr) != 0) Fail("save /dev");
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) Fail("tmpfs on /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
    struct stat st;
    if (stat((saved + "/" + name).c_str(), &st) == 0)
      BindFile(saved + "/" + name, std::string("/dev/") + name);
  }
  for (const char* name : {"pts", "shm"}) {
    BindDir(saved + "/" + name, std::string("/dev/") + name);
  }
  symlink("/proc/self/fd", "/dev/fd");
  symlink("/proc/self/fd/0", "/dev/stdin");
  symlink("/proc/self/fd/1", "/dev/stdout");
  symlink("/proc/self/fd/2", "/dev/stderr");
  BindFile(socket, "/dev/log");
  umount2(hold, MNT_DETACH);
  rmdir(hold);
}

// Every process whose chain of parents leads to `root` (root excluded).
std::set<pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (struct dirent* entry = readdir(proc)) {
    char* end;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold anything; the fields follow the last ')'.
    char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr) continue;
    char state;
    int ppid;
    if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2) {
      parent[static_cast<pid_t>(pid)] = ppid;
    }
  }
  closedir(proc);
  std::set<pid_t> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if ((ppid == root || found.count(ppid)) && !found.count(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

// Reaps every ended child; returns false once there are no children left.
bool ReapAll() {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      Report("exit " + std::to_string(pid) + " " + std::to_string(status));
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string devlog;
  bool drop_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--report-fd" && i + 1 < argc) {
      report_fd = std::atoi(argv[++i]);
    } else if (arg == "--devlog" && i + 1 < argc) {
      devlog = argv[++i];
    } else if (arg == "--user" && i + 1 < argc) {
      unsigned u, g;
      if (std::sscanf(argv[++i], "%u:%u", &u, &g) != 2) return 125;
      drop_user = true;
      uid = u;
      gid = g;
    } else {
      return 125;
    }
  }
  if (report_fd < 0 || i >= argc) return 125;
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  // A test that dies (crash, time-out) must not leave its agents behind.
  pid_t test_process = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != test_process) return 125;

  if (!devlog.empty()) PrivateDevWithLog(devlog);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("subreaper");

  sigset_t watched, original;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, &original);

  pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    if (drop_user) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) Fail("drop user");
    }
    execv(argv[i], argv + i);
    Fail(std::string("exec ") + argv[i]);
  }
  Report("spawn " + std::to_string(child));

  bool killing = false;
  for (;;) {
    if (killing) {
      for (pid_t pid : Descendants(getpid())) kill(pid, SIGKILL);
    }
    if (!ReapAll()) break;
    struct timespec tick = {0, killing ? 20 * 1000 * 1000 : 200 * 1000 * 1000};
    int sig = sigtimedwait(&watched, nullptr, &tick);
    if (sig == SIGTERM) killing = true;
  }
  Report("done");
  return 0;
}
