// Reporting of the agent.
//
// Every message goes to the system log under the identity "ZANAgent",
// facility daemon, with the process id; the connection to the system log is
// opened and closed around each record, except within a LogSession. The text is logged with "%s",
// so a
// '%' in it is carried unchanged.
//
// A Loggable also hands out the console file: an append-only file that the
// agent itself never writes, given to the programs that mirror remote
// control starts. It is opened once per process (GlobalConsoleFile) and
// inherited by forked children; when it cannot be opened, standard error
// stands in for it and the next Loggable tries again.
#ifndef ZAN_AGENT_LOGGABLE_H_
#define ZAN_AGENT_LOGGABLE_H_

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

class Loggable {
 public:
  // Severities and their system-log priorities. Any other value is logged
  // at LOG_ERR.
  enum Severity : int {
    Debug = 0,     // LOG_DEBUG
    Info = 1,      // LOG_INFO
    Notice = 2,    // LOG_NOTICE
    Warning = 3,   // LOG_WARNING
    Error = 4,     // LOG_ERR
    Critical = 5,  // LOG_CRIT
  };

  // Reads console_file (default "/var/log/zanagent_console.log") and opens
  // it in append mode unless the process has it open already.
  Loggable();
  Loggable(const Loggable& other);
  Loggable& operator=(const Loggable& other);
  // Never closes the console stream.
  ~Loggable();

  // Logs `text` to the system log and also to standard error.
  void LogMessage(std::string_view text, Severity severity) const;

  // Logs `text` to the system log only. Used by the supervising process.
  static void LogEmergencyMessage(std::string_view text, Severity severity);

  // The console stream: the process's console file, or stderr when it could
  // not be opened at this object's construction. Never null.
  FILE* GetConsole() const;

  // Forgets the current console file without closing it (its descriptor
  // may already be gone, e.g. after daemonizing), reads console_file again
  // and reopens it. Loggables constructed afterwards use the new stream.
  void ResetLogs();

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

// Keeps the connection to the system log open while it lives, so that the
// records of one served connection go over one socket instead of each
// opening and closing its own. Sessions nest; the outermost one closes the
// connection when it ends. Meant for stretches in which nothing closes the
// process's descriptors wholesale: after such a sweep the logger would
// write to a closed or reused descriptor number.
class LogSession {
 public:
  LogSession();
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
};

// `bytes` fit for a log line: printable ASCII stays as it is, a backslash
// becomes "\\" and every other byte "\xHH" (two lower-case hex digits), so
// data from a peer can neither break a record into lines nor forge one.
std::string Printable(std::string_view bytes);

// syslog(3) priority for a severity; out-of-range values give LOG_ERR.
int SeverityToPriority(Loggable::Severity severity);

#endif  // ZAN_AGENT_LOGGABLE_H_
