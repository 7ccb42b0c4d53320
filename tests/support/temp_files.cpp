/*
 * Gives tests scratch directories, whole-file reads and writes, and a textual picture of a
 * directory that can be compared before and after a run. The snapshot lists the names, sorts them
 * and adds each entry's metadata and content through ReadFile. TempDir ties a directory made by
 * MakeTempDir to the lifetime of an object.
 */
#include "temp_files.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zan_test {

std::string MakeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(buf.data(), 0755);
  return buf.data();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Files up to this size are kept whole in a snapshot; larger ones by a hash
// of their bytes, so that snapshots of large sparse test files stay cheap.
constexpr off_t kSnapshotBytesLimit = 16 << 20;

std::string DirectorySnapshot(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "unreadable directory";
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  std::ostringstream s;
  for (const std::string& n : names) {
    struct stat st;
    const std::string path = dir + "/" + n;
    // lstat describes a symbolic link itself, not its target.
    if (n == "." || n == ".." || lstat(path.c_str(), &st) != 0) continue;
    // Only regular files are opened; reading a FIFO, for instance, could block.
    s << n << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "\n"
      << (!S_ISREG(st.st_mode) ? std::string()
          : st.st_size <= kSnapshotBytesLimit
              ? ReadFile(path)
              : std::to_string(std::hash<std::string>{}(ReadFile(path))))
      << "\n";
  }
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here brings a write error to light; the stream's destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  chmod(path.c_str(), 0644);
}

TempDir::TempDir() : path_(MakeTempDir("zan_test")) {}

TempDir::~TempDir() {
  // The overload with an error code reports failures without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zan_test
