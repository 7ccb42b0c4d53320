#include "Loggable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "Configurable.h"
#include "SystemLog.h"

namespace {

const char kIdentity[] = "ZANAgent";

// The process's console file; null until it has been opened.
FILE* GlobalConsoleFile = nullptr;

void Log(std::string_view text, Loggable::Severity severity, int options) {
  systemlog::Write(LOG_DAEMON | SeverityToPriority(severity), kIdentity, text,
                   (options & LOG_PERROR) != 0);
}

// Opened as root in a directory others may write to: a link or a special
// file put in its place must not lead the agent's writes anywhere else.
// Close-on-exec, so connection processes' programs get it only where it is
// handed to them on purpose (as their standard output, say).
void OpenConsoleFile(const Configurable& config) {
  std::string path = config.GetParameter("console_file", GetDefaultConsoleFileName());
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) {
      Log("Console file " + Printable(path) + " is a symbolic link; not used", Loggable::Error,
          LOG_PID);
    }
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Log("Console file " + Printable(path) + " is not a regular file; not used", Loggable::Error,
        LOG_PID);
    return;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  GlobalConsoleFile = fdopen(fd, "a");
  if (GlobalConsoleFile == nullptr) close(fd);
}

}  // namespace

struct Loggable::Record {
  Configurable config;
  FILE* console;
};

int SeverityToPriority(Loggable::Severity severity) {
  switch (severity) {
    case Loggable::Debug:
      return LOG_DEBUG;
    case Loggable::Info:
      return LOG_INFO;
    case Loggable::Notice:
      return LOG_NOTICE;
    case Loggable::Warning:
      return LOG_WARNING;
    case Loggable::Error:
      return LOG_ERR;
    case Loggable::Critical:
      return LOG_CRIT;
  }
  return LOG_ERR;
}

Loggable::Loggable() : record_(new Record{Configurable(), nullptr}) {
  if (GlobalConsoleFile == nullptr) OpenConsoleFile(record_->config);
  record_->console = GlobalConsoleFile != nullptr ? GlobalConsoleFile : stderr;
}

Loggable::Loggable(const Loggable& other) : record_(new Record(*other.record_)) {}

Loggable& Loggable::operator=(const Loggable& other) {
  if (this != &other) *record_ = *other.record_;
  return *this;
}

Loggable::~Loggable() = default;

void Loggable::LogMessage(std::string_view text, Severity severity) const {
  Log(text, severity, LOG_PID | LOG_PERROR);
}

void Loggable::LogEmergencyMessage(std::string_view text, Severity severity) {
  Log(text, severity, LOG_PID);
}

FILE* Loggable::GetConsole() const { return record_->console; }

void Loggable::ResetLogs() {
  // The old stream is dropped, not closed: its descriptor may have been
  // closed already and reused for something else.
  GlobalConsoleFile = nullptr;
  OpenConsoleFile(record_->config);
  record_->console = GlobalConsoleFile != nullptr ? GlobalConsoleFile : stderr;
}

LogSession::LogSession() { systemlog::KeepOpen(); }

LogSession::~LogSession() { systemlog::EndKeepOpen(); }

std::string Printable(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}
