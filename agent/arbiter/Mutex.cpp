#include "Mutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

const char MutexImpl::kSHMPrefix[] = "/ZANAgent";

namespace {
uint64_t wait_count = 0;
}  // namespace

Mutex::Mutex(const std::string& name) : impl_(new MutexImpl) {
  impl_->name = MutexImpl::kSHMPrefix + name;
}

Mutex::~Mutex() { delete impl_; }

void Mutex::Acquire() {
  int error = 0;
  for (int attempt = 1;; ++attempt) {
    const int fd = shm_open(impl_->name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0700);
    if (fd >= 0) {
      impl_->fd = fd;
      return;
    }
    error = errno;
    if (attempt == MutexImpl::kAttempts) break;
    ++wait_count;
    usleep(MutexImpl::kSleepMicroseconds);
  }
  throw std::runtime_error(std::string("Failed to lock shmem mutex: ") + std::strerror(error));
}

void Mutex::Release() {
  if (impl_->fd >= 0) {
    close(impl_->fd);
    impl_->fd = -1;
  }
  shm_unlink(impl_->name.c_str());
}

void Mutex::ForceRelease() { Release(); }

const std::string& Mutex::Name() const { return impl_->name; }

uint64_t Mutex::WaitCount() { return wait_count; }
