// Capture of what syslog(3) sends, for tests that check the system log.
//
// A SyslogCapture owns a datagram socket bound in a private temporary
// directory (mode 0666, so that a process that dropped root can still log)
// and a thread that drains it, so a logging process never blocks on a full
// socket queue. Run the program under test with ProcessTree and
// SpawnOptions::devlog = capture.socket_path(): its /dev/log then leads to
// this socket.
//
// Typical use:
//   SyslogCapture log;
//   ... start the program ...
//   auto rec = log.WaitForText("Restarting application server!!", 10s);
//   ASSERT_TRUE(rec);
//   EXPECT_EQ(rec->priority, 3 * 8 + 2);  // LOG_DAEMON | LOG_CRIT
#ifndef ZAN_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
#define ZAN_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zan_test {

// One record as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
struct SyslogRecord {
  int priority = -1;  // facility * 8 + severity
  std::string identity;
  pid_t pid = -1;  // -1 when the record carries no pid
  std::string text;
  std::string raw;  // the datagram as received
  std::chrono::steady_clock::time_point received;

  int facility() const { return priority / 8; }
  int severity() const { return priority % 8; }
};

// Parses one datagram. Returns false when it is not in the format above.
bool ParseSyslogRecord(const std::string& datagram, SyslogRecord* record);

class SyslogCapture {
 public:
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  // Path of the capture socket; pass it as SpawnOptions::devlog.
  const std::string& socket_path() const { return socket_path_; }

  // Every record received so far, in arrival order. Datagrams that do not
  // parse are kept with priority -1 and the datagram in `raw`.
  std::vector<SyslogRecord> Records() const;

  // Records whose text equals `text` exactly.
  std::vector<SyslogRecord> WithText(const std::string& text) const;

  // Waits until a record satisfies `match` and returns the first such
  // record, or nothing after `timeout`.
  std::optional<SyslogRecord> WaitFor(const std::function<bool(const SyslogRecord&)>& match,
                                      std::chrono::milliseconds timeout) const;
  std::optional<SyslogRecord> WaitForText(const std::string& text,
                                          std::chrono::milliseconds timeout) const;

  // Forgets the records received so far.
  void Clear();

 private:
  void Drain();

  std::string dir_;
  std::string socket_path_;
  int socket_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SyslogRecord> records_;
  std::thread drainer_;
};

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
