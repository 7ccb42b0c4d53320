// A DNS-SD plug-in for tests: announces nothing and appends every call to
// the file named by ZAN_ADVERTISER_RECORD, one line per call:
//
//   PID Advertise HANDLE NAME TYPE PORT KEY=VALUE ...   (TXT pairs in map order)
//   PID Delist HANDLE
//
// PID is the calling process, so a test can tell advertisers apart.
// Bytes outside printable ASCII, blanks, '=' and '\' are written \xHH, so
// every line splits at blanks and every pair at its '='. Handles count from
// 1 in each process. Built with ZAN_RECORD_WITHOUT_DELIST, the plug-in
// exports no "Delist".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Advertisement.h"

namespace {

std::int32_t next_handle = 1;

std::string Escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c > ' ' && c < 0x7F && c != '=' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Appends one line with a single write, so lines of several processes never
// interleave.
void Record(const std::string& line) {
  const char* path = std::getenv("ZAN_ADVERTISER_RECORD");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::to_string(getpid()) + " " + line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t Advertise(
    Advertisement* advertisement) {
  std::int32_t handle = next_handle++;
  std::string line = "Advertise " + std::to_string(handle) + " " + Escape(advertisement->name) +
                     " " + Escape(advertisement->serviceType) + " " +
                     std::to_string(advertisement->port);
  for (const auto& [key, value] : advertisement->txtRecord) {
    line += " " + Escape(key) + "=" + Escape(value);
  }
  Record(line);
  return handle;
}

#ifndef ZAN_RECORD_WITHOUT_DELIST
extern "C" __attribute__((visibility("default"))) void Delist(std::int32_t handle) {
  Record("Delist " + std::to_string(handle));
}
#endif
