// Stand-in for an installation's per-instance agent bin/vyragent, as mirror
// remote control starts it:
//
//   <dir>/bin/vyragent -s<dir>/mgr/ -cR<descriptor of the connected socket>
//
// It records what it was given, then serves the inherited connection:
//   1. When VYRAGENT_RECORD names a file, it writes there (through a
//      temporary file and a rename, so that a reader never sees half of it)
//      one line per fact:
//        arg <i> <text>           each argument, argv[0] first
//        env <NAME>=<value>       each environment variable
//        fd <n> <target>          each open descriptor and what it refers to
//   2. It writes "vyragent stdout\n" to standard output and
//      "vyragent stderr\n" to standard error.
//   3. On the socket it sends "VYRAGENT READY\n", then echoes every chunk
//      it receives until the peer closes its side, and exits 0.
// Exit status 2 for a command line without a usable -cR descriptor.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kGreeting[] = "VYRAGENT READY\n";

// The descriptor given as -cR<n>, or -1.
int SocketArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-cR", 3) != 0) continue;
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(argv[i] + 3, &end, 10);
    if (errno == 0 && end != argv[i] + 3 && *end == '\0' && fd >= 0 && fd < 65536) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> lines;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return lines;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    lines.push_back("fd " + std::to_string(fd) + " " + target);
  }
  closedir(dir);
  return lines;
}

void Record(const char* path, int argc, char** argv) {
  std::vector<std::string> lines;
  for (int i = 0; i < argc; ++i) lines.push_back("arg " + std::to_string(i) + " " + argv[i]);
  for (char** e = environ; *e != nullptr; ++e) lines.push_back(std::string("env ") + *e);
  for (const std::string& line : OpenDescriptors()) lines.push_back(line);

  std::string temporary = std::string(path) + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "we");
  if (out == nullptr) return;
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  if (std::fclose(out) == 0) std::rename(temporary.c_str(), path);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int socket = SocketArgument(argc, argv);
  if (socket < 0) {
    std::fprintf(stderr, "vyragent: no -cR<descriptor> argument\n");
    return 2;
  }
  if (const char* path = std::getenv("VYRAGENT_RECORD")) Record(path, argc, argv);
  std::printf("vyragent stdout\n");
  std::fflush(stdout);
  std::fprintf(stderr, "vyragent stderr\n");

  if (!SendAll(socket, kGreeting, sizeof kGreeting - 1)) return 1;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(socket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!SendAll(socket, buffer, static_cast<size_t>(n))) return 1;
  }
  return 0;
}
