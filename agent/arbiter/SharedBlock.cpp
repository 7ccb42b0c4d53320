/*
 * Creates, maps and removes named shared memory objects. Create has to come before a SharedBlock
 * of that name is constructed, and it keeps no mapping of its own. The constructor and Create both
 * map through map_and_close, so neither keeps a descriptor open.
 */
#include "SharedBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

const char SharedBlockImpl::kSHMPrefix[] = "/";

namespace {

[[noreturn]] void fail(const char* prefix, int error) {
  throw std::runtime_error(std::string(prefix) + std::strerror(error));
}

constexpr char kOpenFailed[] = "Failed to open shared memory: ";
constexpr char kMapFailed[] = "Failed to mmap shared memory: ";

std::string object_name(const std::string& name) { return SharedBlockImpl::kSHMPrefix + name; }

// Maps `size` bytes of the open object `fd`; closes `fd` in every case.
void* map_and_close(int fd, uint64_t size) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved because close may change errno. The mapping stays valid without the descriptor.
  const int error = errno;
  close(fd);
  if (base == MAP_FAILED) fail(kMapFailed, error);
  return base;
}

}  // namespace

SharedBlock::SharedBlock(const std::string& name, uint64_t size) : impl_(new SharedBlockImpl) {
  const int fd = shm_open(object_name(name).c_str(), O_RDWR, 0);
  if (fd < 0) {
    const int error = errno;
    delete impl_;
    fail(kOpenFailed, error);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
    close(fd);
    delete impl_;
    // An object that is too short sets no errno, so EINVAL is reported for both cases.
    fail(kMapFailed, EINVAL);
  }
  try {
    impl_->base = map_and_close(fd, size);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so impl_ is freed here.
    delete impl_;
    throw;
  }
  impl_->length = size;
}

SharedBlock::~SharedBlock() {
  munmap(impl_->base, impl_->length);
  delete impl_;
}

void* SharedBlock::BaseAddress() const { return impl_->base; }

void SharedBlock::Create(const std::string& name, uint64_t size) {
  const std::string object = object_name(name);
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail(kOpenFailed, errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // A block shorter than its users expect would crash them on first
    // touch; do not leave one behind.
    const int error = errno;
    close(fd);
    shm_unlink(object.c_str());
    fail(kMapFailed, error);
  }
  void* base = map_and_close(fd, size);
  std::memset(base, 0, size);
  // The zeros stay in the object, which lasts until it is unlinked.
  munmap(base, size);
}

void SharedBlock::Delete(const std::string& name) {
  const std::string object = object_name(name);
  // Ends at the first failure, normally because the name is gone. Processes that still map the
  // block keep their memory.
  while (shm_unlink(object.c_str()) == 0) {
  }
}
