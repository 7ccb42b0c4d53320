#include "Status.h"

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
    // Close-on-exec: programs started by the agent get no handle on it.
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr) {
      throw ExceptionFrom<Status>("Failed to open status file " + path + ": " +
                                  std::strerror(errno));
    }
    if (fchmod(fileno(file_), 0644) != 0) {
      std::fclose(file_);
      throw ExceptionFrom<Status>("Failed to set permissions on status file.");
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
  FILE* file_;
};

Status::Status(const std::string& path) : implementation_(new StatusImplementation(path)) {}

Status::~Status() { delete implementation_; }

void Status::PublishProperty(const std::string& key, const std::string& value) {
  implementation_->PublishProperty(key, value);
}

void Status::TakeOwnership() { implementation_->TakeOwnership(); }
