// Test program: logs one text through Loggable so that the tests can see
// what really reaches the system log and standard error.
//
//   zan_log_probe message SEVERITY TEXT     Loggable::LogMessage
//   zan_log_probe emergency SEVERITY TEXT   Loggable::LogEmergencyMessage
//   zan_log_probe console                   prints "stderr" when GetConsole()
//                                           is standard error, else "file",
//                                           and writes "probe\n" to it
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Loggable.h"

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
  return 2;
}
