#include "WebServerApplication.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "Connection.h"
#include "Daemon.h"
#include "HttpParserWrapper.h"
#include "HttpRequestImpl.h"
#include "HttpResponseImpl.h"
#include "wait_readable.h"

namespace {

// After an answer to a head that was not read to its end: how long, and how
// much, of the rest to discard before the connection is closed.
constexpr std::chrono::milliseconds kDiscardTime{1000};
constexpr std::size_t kDiscardBytes = 1024 * 1024;

constexpr long kMaxHeadTimeoutMs = 3600 * 1000;

// Parser callbacks: only the request target is kept.
void process_uri(void* data, const char* at, std::size_t length) {
  static_cast<HttpRequestImpl*>(data)->set_uri(at, length);
}
void ignore_element(void*, const char*, std::size_t) {}
void ignore_field(void*, const char*, std::size_t, const char*, std::size_t) {}

// The connection's descriptor, for waiting with a deadline; none for
// connections that cannot offer one (TLS), whose reads then have no
// deadline.
std::optional<int> handle_of(Connection* connection) {
  try {
    return connection->GetHandle();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Waits until `fd` has something to read (bytes, end of stream or an error
// for the read to report), taking the time waited off `left`; false once
// `left` has run out.
bool readable_within(int fd, timespec& left) {
  for (;;) {
    Daemon::CheckForTermination();
    const int ready = WaitReadable(fd, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Ends our side and reads what the client still sends, within bounds, so
// that closing with unread bytes does not reset the connection before the
// client has read the answer.
void discard_rest(int fd) {
  shutdown(fd, SHUT_WR);
  timespec left = MillisecondsLeft(kDiscardTime.count());
  char buffer[4096];
  std::size_t discarded = 0;
  while (discarded < kDiscardBytes && readable_within(fd, left)) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    discarded += static_cast<std::size_t>(got);
  }
}

}  // namespace

WebServerApplication::WebServerApplication(HttpResponder* responder, std::string uri_prefix,
                                           std::chrono::milliseconds head_timeout)
    : responder_(responder), uri_prefix_(std::move(uri_prefix)), head_timeout_(head_timeout) {}

std::chrono::milliseconds WebServerApplication::HeadTimeoutFrom(const std::string& text) {
  if (text.empty() || text.size() > 7) return kDefaultHeadTimeout;
  long ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultHeadTimeout;
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > kMaxHeadTimeoutMs) return kDefaultHeadTimeout;
  return std::chrono::milliseconds(ms);
}

void WebServerApplication::Serve(Connection* connection) {
  HttpRequestImpl request(connection);

  // The buffer starts with what the token took from the request line, and
  // the limit counts the head as the client sent it.
  std::string start = "GET " + uri_prefix_;
  const std::size_t limit = kMaxRequestHead - Token::kTokenLength + start.size();
  HttpParserWrapper head(std::move(start), limit);
  http_parser& parser = head.parser();
  parser.data = &request;
  parser.on_field = ignore_field;
  parser.on_method = ignore_element;
  parser.on_fragment = ignore_element;
  parser.on_path = ignore_element;
  parser.on_query = ignore_element;
  parser.on_version = ignore_element;
  parser.on_head_done = ignore_element;
  parser.on_uri = process_uri;

  const std::optional<int> fd = handle_of(connection);
  timespec left = MillisecondsLeft(head_timeout_.count());
  bool timed_out = false;
  while (head.progress() == HttpParserWrapper::Progress::kIncomplete) {
    if (fd && !readable_within(*fd, left)) {
      timed_out = true;
      break;
    }
    head.Append(connection->ReadString());
  }

  HttpResponseImpl response(connection);
  if (head.progress() == HttpParserWrapper::Progress::kComplete) {
    responder_->Respond(request, response);
    response.Send();
    return;
  }
  if (timed_out) {
    LogMessage("Request head not complete after " + std::to_string(head_timeout_.count()) +
                   " ms; answered 408.",
               Warning);
    response.set_status("408 Request Timeout");
    response.Send();
    return;
  }
  if (head.progress() == HttpParserWrapper::Progress::kTooLarge) {
    LogMessage(
        "Request head longer than " + std::to_string(kMaxRequestHead) + " bytes; answered 431.",
        Warning);
    response.set_status("431 Request Header Fields Too Large");
  } else {
    response.set_status("500 Internal Server Error");
  }
  response.Send();
  if (fd) discard_rest(*fd);
}
