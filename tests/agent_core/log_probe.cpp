// Test program: logs one text through Loggable so that the tests can see
// what really reaches the system log and standard error.
//
//   zan_log_probe message SEVERITY TEXT     Loggable::LogMessage
//   zan_log_probe emergency SEVERITY TEXT   Loggable::LogEmergencyMessage
//   zan_log_probe console                   prints "stderr" when GetConsole()
//                                           is standard error, else "file",
//                                           and writes "probe\n" to it
//   zan_log_probe session TEXT              within one LogSession: TEXT as
//                                           message (Info), emergency
//                                           (Critical), message (Error);
//                                           prints the sockets open before,
//                                           at the end of and after it
#include <dirent.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Loggable.h"

namespace {

// Descriptors of this process that are sockets.
int OpenSockets() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "message") == 0) {
    Loggable log;
    log.LogMessage(argv[3], static_cast<Loggable::Severity>(std::atoi(argv[2])));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "emergency") == 0) {
    Loggable::LogEmergencyMessage(argv[3], static_cast<Loggable::Severity>(std::atoi(argv[2])));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "console") == 0) {
    Loggable log;
    FILE* console = log.GetConsole();
    std::printf("%s\n", console == stderr ? "stderr" : "file");
    std::fputs("probe\n", console);
    std::fflush(console);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "session") == 0) {
    Loggable log;
    const int before = OpenSockets();
    int during = 0;
    {
      LogSession session;
      log.LogMessage(std::string(argv[2]) + " 1", Loggable::Info);
      Loggable::LogEmergencyMessage(std::string(argv[2]) + " 2", Loggable::Critical);
      log.LogMessage(std::string(argv[2]) + " 3", Loggable::Error);
      during = OpenSockets();
    }
    std::printf("%d %d\n", during - before, OpenSockets() - before);
    return 0;
  }
  return 2;
}
