#include "SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "calendar.h"
#include "inline_text.h"

namespace systemlog {
namespace {

constexpr char kLogPath[] = "/dev/log";

// The connection to the system log, one per thread. Thread-local storage
// sits beside the thread's own control block, which a forked process writes
// as it starts: a connection process then writes this without copying one
// more page from the server.
struct Connection {
  int fd = -1;  // -1 while none is open
  int type = SOCK_DGRAM;
  int keep_open = 0;
};
thread_local Connection connection;
RecordSink diverted = nullptr;

void Close() {
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
}

// Datagram first; a log socket that only takes streams gets a stream.
bool Open() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kLogPath, sizeof kLogPath);
  for (int candidate : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, candidate | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connection.fd = fd;
      connection.type = candidate;
      return true;
    }
    const int error = errno;
    close(fd);
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// A record: on the stack while it fits in a kilobyte, on the heap beyond.
using RecordText = InlineText<1024>;

bool Send(const RecordText& record) {
  // A stream carries records one after another: each ends with its NUL.
  const size_t size = record.size() + (connection.type == SOCK_STREAM ? 1 : 0);
  return send(connection.fd, record.c_str(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

template <typename Text>
void AppendDecimal(Text& out, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

template <typename Text>
void AppendTwoDigits(Text& out, int value, char pad) {
  out += value >= 10 ? static_cast<char>('0' + value / 10 % 10) : pad;
  out += static_cast<char>('0' + value % 10);
}

// The local time for records without asking the time-zone code each time:
// that code writes its own state, a page every connection process would
// copy. `offset` is the distance from UTC that localtime_r last gave, and
// it holds from `from` up to `until`, the UTC quarter hour it was asked in:
// offsets from UTC, and the moments they change, fall on quarter hours.
struct ClockCache {
  std::time_t from = 0;
  std::time_t until = 0;
  long offset = 0;
};
ClockCache clock_cache;

constexpr std::time_t kQuarterHour = 15 * 60;

// Asks the time-zone code for the offset and keeps it for the quarter hour.
void AskOffset(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  const std::time_t from = now - (now % kQuarterHour + kQuarterHour) % kQuarterHour;
  clock_cache = {from, from + kQuarterHour, local.tm_gmtoff};
}

CalendarTime LocalTime(std::time_t now) {
  if (now < clock_cache.from || now >= clock_cache.until) AskOffset(now);
  return CalendarFromEpoch(now + clock_cache.offset);
}

template <typename Text>
void AppendHeader(Text& out, int priority, const CalendarTime& t) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  out += '<';
  AppendDecimal(out, static_cast<unsigned long>(priority));
  out += '>';
  const int month = t.month >= 0 && t.month < 12 ? t.month : 0;
  out.append(kMonths + 3 * month, 3);
  out += ' ';
  AppendTwoDigits(out, t.day, ' ');
  out += ' ';
  AppendTwoDigits(out, t.hour, '0');
  out += ':';
  AppendTwoDigits(out, t.minute, '0');
  out += ':';
  AppendTwoDigits(out, t.second, '0');
  out += ' ';
}

}  // namespace

void KeepClockFresh() {
  // Called by the server on every pass, where the fast clock of the vDSO is
  // mapped already: no system call for it.
  const std::time_t now = std::time(nullptr);
  if (now < clock_cache.from || now >= clock_cache.until) AskOffset(now);
}

CalendarTime LocalTimeForTest(std::time_t now) { return LocalTime(now); }

std::string Header(int priority, const CalendarTime& t) {
  std::string out;
  AppendHeader(out, priority, t);
  return out;
}

void Write(int priority, std::string_view ident, std::string_view text, bool also_stderr) {
  // The text ends at its first NUL, as a C string handed to syslog(3)
  // would.
  text = text.substr(0, text.find('\0'));
  RecordText record;
  AppendHeader(record, priority, LocalTime(WallClockSeconds()));
  const size_t message_offset = record.size();
  record.append(ident);
  record += '[';
  AppendDecimal(record, static_cast<unsigned long>(getpid()));
  record += "]: ";
  record.append(text);
  if (diverted != nullptr) {
    diverted(record);
    return;
  }

  if (also_stderr) {
    record += '\n';
    const char* data = record.data() + message_offset;
    size_t left = record.size() - message_offset;
    while (left > 0) {
      ssize_t n = write(STDERR_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
    record.pop_back();
  }

  // A connection kept open may have gone stale (the system log restarted):
  // one fresh connection is tried before the record is given up.
  bool sent = connection.fd >= 0 && Send(record);
  if (!sent) {
    Close();
    if (Open()) sent = Send(record);
  }
  if (connection.keep_open == 0) Close();
}

void DivertRecordsForTest(RecordSink sink) { diverted = sink; }

void KeepOpen() { ++connection.keep_open; }

void EndKeepOpen() {
  if (connection.keep_open > 0 && --connection.keep_open == 0) Close();
}

}  // namespace systemlog
