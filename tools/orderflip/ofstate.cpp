#include "ofstate.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_io.h"

Status Status::Fail(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  Status s;
  s.ok = false;
  s.message = text;
  return s;
}

std::string cve_strerror() {
  const int e = errno;
  char text[512];
  // A write refused for a file cut short has a text of its own.
  std::snprintf(text, sizeof text, "Error %d=(%s)", e,
                e == kFileCutShort ? transfer_error_text(e) : std::strerror(e));
  return text;
}
