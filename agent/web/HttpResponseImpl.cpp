#include "HttpResponseImpl.h"

#include <cstdio>

#include "Connection.h"

namespace {

const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string http_date(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  // Names spelled out here rather than by strftime, so that no locale can
  // change them.
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string HttpResponseImpl::Format(std::time_t now) const {
  const std::string body = body_.str();
  std::string out;
  out.reserve(200 + status_.size() + content_type_.size() + body.size());
  out += "HTTP/1.1 " + status_ + "\r\n";
  out += "Date: " + http_date(now) + "\r\n";
  out += "Server: ZANAgent Web Server/1.0\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "Content-Type: " + content_type_ + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

void HttpResponseImpl::Send() {
  // Assembled first: pieces written one by one would each wait for the
  // client's acknowledgement of the one before (Nagle).
  std::string rest = Format(std::time(nullptr));
  while (!rest.empty()) {
    const int written = connection_->WriteString(rest);
    if (written <= 0) break;  // nothing taken: a later write would not do better
    rest.erase(0, static_cast<std::size_t>(written));
  }
}
