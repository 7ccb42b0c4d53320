// Whether a directory is the installation directory of a registered
// instance. This decides which programs mirror remote control may start, so
// only a registry that nobody but root can change is trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "registry.h"
#include "registry_format.h"

namespace {

// True when the open file is owned by root and writable by nobody else.
bool TrustedFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

extern "C" int valid_instance_directory(const char* directory) {
  const char* configured = std::getenv("QUARNSYS");
  std::string dir = configured != nullptr ? configured : registry::kDefaultRegistryDirectory;
  if (dir.size() > registry::kMaxRegistryDirectory) return -1;
  if (dir.empty() || dir.back() != '/') dir += '/';

  int fd = regopennot(dir.c_str());
  if (fd < 0) return -1;
  if (!TrustedFile(fd)) {
    close(fd);
    return -1;
  }
  regfd = fd;
  ReadRegHeader(0);

  std::string_view wanted(directory);
  std::span<const uint8_t> header(hdr, sizeof hdr);
  uint32_t count = 0;
  registry::ReadWord(header, registry::kCountOffset, &count);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t offset = 0;
    if (!registry::EntryRecordOffset(header, oldregfmt != 0, i, &offset)) break;
    while (ReadCfgRecord(offset, 1) != 0) {
    }
    auto item = registry::FirstDirectoryItem({reg, sizeof reg});
    if (item && registry::DirectoryMatches(*item, wanted)) {
      close(regfd);
      regfd = -1;
      return 1;
    }
  }
  close(regfd);
  regfd = -1;
  return 0;
}

bool IsQuarnDirectory(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) return false;
  return valid_instance_directory(directory.c_str()) == 1;
}
