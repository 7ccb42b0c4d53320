#include "Status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Exception.h"

class StatusImplementation {
 public:
  explicit StatusImplementation(const std::string& path) {
    // Opened as root, perhaps in a directory others may write to: a link
    // is not followed, and nothing but a regular file is truncated or has
    // its mode changed, through this descriptor only. Close-on-exec:
    // programs started by the agent get no handle on it.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      throw ExceptionFrom<Status>("Failed to open status file " + path + ": " +
                                  std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      throw ExceptionFrom<Status>("Failed to open status file " + path + ": not a regular file");
    }
    if (fchmod(fd, 0644) != 0) {
      close(fd);
      throw ExceptionFrom<Status>("Failed to set permissions on status file.");
    }
    fcntl(fd, F_SETFL, 0);
    if (ftruncate(fd, 0) != 0 || (file_ = fdopen(fd, "w")) == nullptr) {
      const int error = errno;
      close(fd);
      throw ExceptionFrom<Status>("Failed to open status file " + path + ": " +
                                  std::strerror(error));
    }
  }

  ~StatusImplementation() {
    if (OwnerPid() == getpid()) {
      properties_.clear();
      Rewrite();
    }
    std::fclose(file_);
  }

  void PublishProperty(const std::string& key, const std::string& value) {
    properties_.emplace(key, value);
    Rewrite();
  }

  void TakeOwnership() { PublishProperty("pid", std::to_string(getpid())); }

 private:
  // The recorded owner; 0 when none is recorded or the value is not a number.
  pid_t OwnerPid() const {
    auto it = properties_.find("pid");
    if (it == properties_.end()) return 0;
    return static_cast<pid_t>(std::strtol(it->second.c_str(), nullptr, 10));
  }

  void Rewrite() {
    std::rewind(file_);
    for (const auto& [key, value] : properties_) {
      if (!value.empty()) std::fprintf(file_, "%s=%s\n", key.c_str(), value.c_str());
    }
    std::fflush(file_);
    long end = std::ftell(file_);
    if (end >= 0 && ftruncate(fileno(file_), end) != 0) {
      // Ignored: the next rewrite tries again.
    }
  }

  std::map<std::string, std::string> properties_;
  FILE* file_ = nullptr;
};

Status::Status(const std::string& path) : implementation_(new StatusImplementation(path)) {}

Status::~Status() { delete implementation_; }

void Status::PublishProperty(const std::string& key, const std::string& value) {
  implementation_->PublishProperty(key, value);
}

void Status::TakeOwnership() { implementation_->TakeOwnership(); }
