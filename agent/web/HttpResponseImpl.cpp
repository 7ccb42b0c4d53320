#include "HttpResponseImpl.h"

#include <string>

#include "Connection.h"
#include "calendar.h"

namespace {

const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string http_date(std::time_t when) {
  // Worked out and spelled out here rather than by gmtime and strftime: no
  // locale can change the names, and no connection process has to copy the
  // time-zone code's pages for a UTC date.
  const CalendarTime t = CalendarFromEpoch(when);
  auto two_digits = [](std::string& out, long value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  std::string text;
  text.reserve(32);
  text += kDays[t.weekday % 7];
  text += ", ";
  two_digits(text, t.day);
  text += ' ';
  text += kMonths[t.month % 12];
  text += ' ';
  const std::string year = std::to_string(t.year);
  if (year.size() < 4) text.append(4 - year.size(), '0');
  text += year;
  text += ' ';
  two_digits(text, t.hour);
  text += ':';
  two_digits(text, t.minute);
  text += ':';
  two_digits(text, t.second);
  text += " GMT";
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
  std::string rest = Format(WallClockSeconds());
  while (!rest.empty()) {
    const int written = connection_->WriteString(rest);
    if (written <= 0) break;  // nothing taken: a later write would not do better
    rest.erase(0, static_cast<std::size_t>(written));
  }
}
