// The agent's writer of system-log records.
//
// A record goes to the local system log socket "/dev/log" in the form
// syslog(3) gives it, "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", with the
// local time of the moment it is written; with `also_stderr`, standard
// error receives "IDENT[PID]: TEXT" and a line feed as well. TEXT is sent
// as it is, up to its first NUL: nothing in it is read as a format.
//
// It does by hand what syslog(3) does, for the sake of the connection
// processes: each one is forked from the server and maps anew every page it
// touches, and the library's path (a memory stream, printf formatting,
// locks) touches several more than the few lines here.
#ifndef ZAN_AGENT_SYSTEMLOG_H_
#define ZAN_AGENT_SYSTEMLOG_H_

#include <ctime>
#include <string>
#include <string_view>

#include "calendar.h"

namespace systemlog {

// Writes one record with the priority `priority` (a LOG_* facility ORed
// with a LOG_* level) under `ident`. Opens the connection to the system log
// when none is open, and closes it again afterwards unless KeepOpen is in
// force. A system log that cannot be reached loses the record, as with
// syslog(3); standard error still gets its copy.
void Write(int priority, std::string_view ident, std::string_view text, bool also_stderr);

// While at least one KeepOpen lives, the connection opened for a record
// stays open for the next. Nested uses count; the last one to end closes
// the connection. Each thread has a connection and a count of its own.
void KeepOpen();
void EndKeepOpen();

// Renews the local-time reckoning that records use when it has run out
// (every quarter hour), and otherwise writes nothing. A process that forks
// many children calls it before forking, so that they all inherit a fresh
// one instead of each asking the time-zone code on its first record.
void KeepClockFresh();

// Sends every record from now on to `sink` instead of the system log and
// standard error (null: back to the system log), for tests and fuzzing
// that check what would be logged. `sink` gets the whole record, header
// included, without a line feed.
using RecordSink = void (*)(std::string_view record);
void DivertRecordsForTest(RecordSink sink);

// The local time a record written at `now` carries (for tests).
CalendarTime LocalTimeForTest(std::time_t now);

// The record's header up to and including the blank after the time:
// "<PRI>Mmm dd hh:mm:ss " (the day of the month padded with a blank).
std::string Header(int priority, const CalendarTime& local_time);

}  // namespace systemlog

#endif  // ZAN_AGENT_SYSTEMLOG_H_
