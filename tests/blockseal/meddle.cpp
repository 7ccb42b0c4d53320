// Loaded into blockseal with LD_PRELOAD: another program meddles with the
// file under conversion at a chosen moment. Right after the first pread of
// the file named by ZAN_MEDDLE_PATH that starts at or past byte
// ZAN_MEDDLE_AFTER_READ has returned, ZAN_MEDDLE_ACTION happens, once:
//   truncate:SIZE  the file is cut to SIZE bytes;
//   replace:PATH   the file at PATH is renamed over it;
//   create:PATH    the file PATH is created holding "meddler".
// Independently, a crash: the ZAN_MEDDLE_KILL_AT_WRITE-th pwrite (counted
// from 1) to the file named by ZAN_MEDDLE_KILL_PATH writes only the first
// half of its bytes (a torn write), and the process is killed with SIGKILL
// before the call returns.
// With ZAN_MEDDLE_POWER_LOSS=SEED as well, that crash is a power cut: a
// disk with a write cache may lose any sector written since its file was
// last synced, each sector on its own and whole, never a part of one. For
// every regular file the process writes with pwrite (known by device and
// inode, and reached through a descriptor of this library's own, so that a
// rename or an unlink does not lose it), the bytes each 512-byte sector
// held when the file was last made durable by fdatasync or fsync are kept
// from its first write on (zeros past the file's end); sync_file_range
// makes nothing durable. The killing write then writes only a subset of its
// sectors, each sector written since its file's last sync (those of the
// killing write too) is either kept or put back to those bytes, both drawn
// with even odds from SEED, and the process is killed. One lock is held
// across every write and sync and never released by the cut, so that no
// other thread writes after it. Not simulated: the loss of directory
// entries and file sizes (a file made, renamed or grown is taken as durable
// at once: the programs sync the directory after making or renaming their
// progress record, and reserve its room before they write it), and a sector
// left holding a write between its last sync and its latest write. The
// descriptors kept share the program's locks: a file locked with flock
// stays locked until the process ends. With ZAN_MEDDLE_POWER_LOSS_LOG=PATH,
// the sectors the cut wrote and put back are listed in the file PATH.
// Every other call goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fd_path.h"

namespace {

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

PreadFn RealPread() {
  static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
  return real;
}

std::atomic<bool> done{false};

bool IsTarget(int fd, const char* path) { return zan_test::FdOpensPath(fd, path); }

void Meddle(const char* path, const char* action) {
  if (std::strncmp(action, "truncate:", 9) == 0) {
    if (truncate(path, static_cast<off_t>(std::strtoll(action + 9, nullptr, 10))) != 0) _exit(97);
  } else if (std::strncmp(action, "replace:", 8) == 0) {
    if (rename(action + 8, path) != 0) _exit(97);
  } else if (std::strncmp(action, "create:", 7) == 0) {
    const int fd = open(action + 7, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "meddler", 7) != 7) _exit(97);
    close(fd);
  } else {
    _exit(98);
  }
}

ssize_t Interposed(int fd, void* buf, size_t len, off_t offset) {
  const ssize_t n = RealPread()(fd, buf, len, offset);
  const char* path = std::getenv("ZAN_MEDDLE_PATH");
  const char* after = std::getenv("ZAN_MEDDLE_AFTER_READ");
  const char* action = std::getenv("ZAN_MEDDLE_ACTION");
  if (done || path == nullptr || after == nullptr || action == nullptr) return n;
  if (offset < static_cast<off_t>(std::strtoll(after, nullptr, 10)) || !IsTarget(fd, path)) {
    return n;
  }
  if (done.exchange(true)) return n;
  const int saved = errno;
  Meddle(path, action);
  errno = saved;
  return n;
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

PwriteFn RealPwrite() {
  static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  return real;
}

using SyncFn = int (*)(int);

SyncFn RealSync(const char* name) { return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name)); }

std::atomic<long> writes{0};

// The power cut: what the sectors written since the last sync held then.

constexpr off_t kSector = 512;
using Sector = std::array<unsigned char, kSector>;

struct Tracked {
  int fd = -1;                     // a descriptor of ours, which reaches the file whatever its name
  uint64_t number = 0;             // files in the order of their first write, for the draws
  std::map<off_t, Sector> synced;  // sector number: its bytes at the file's last sync
};

// Held across every write and sync, and never released by the cut.
std::mutex guard;

std::map<std::pair<dev_t, ino_t>, Tracked>& Files() {
  // Never destroyed: threads may still write while the process exits.
  static auto* files = new std::map<std::pair<dev_t, ino_t>, Tracked>;
  return *files;
}

// Whether a power cut is to come, and its seed.
bool PowerLoss(uint64_t* seed = nullptr) {
  const char* value = std::getenv("ZAN_MEDDLE_POWER_LOSS");
  if (value == nullptr || std::getenv("ZAN_MEDDLE_KILL_PATH") == nullptr ||
      std::getenv("ZAN_MEDDLE_KILL_AT_WRITE") == nullptr) {
    return false;
  }
  if (seed != nullptr) *seed = std::strtoull(value, nullptr, 10);
  return true;
}

// Even odds for sector `sector` of file `file` (UINT64_MAX: of the killing
// write), the same for the same seed whatever the order of the draws.
bool Heads(uint64_t seed, uint64_t file, uint64_t sector) {
  const auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  };
  return (mix(mix(mix(seed) ^ file) ^ sector) & 1) != 0;
}

// The file `fd` is open on, tracked from now on; null for anything but a
// regular file.
Tracked* Track(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::map<std::pair<dev_t, ino_t>, Tracked>& files = Files();
  const auto [it, fresh] = files.try_emplace({st.st_dev, st.st_ino});
  if (fresh) {
    it->second.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    it->second.number = files.size() - 1;
    if (it->second.fd < 0) _exit(96);
  }
  return &it->second;
}

// Keeps what the sectors of `len` bytes at `offset` hold, those not kept
// since the last sync, read in one go.
void KeepSynced(Tracked* file, off_t offset, size_t len) {
  if (len == 0) return;
  const off_t first = offset / kSector;
  const off_t last = (offset + static_cast<off_t>(len) - 1) / kSector;
  std::vector<unsigned char> held(static_cast<size_t>(last - first + 1) * kSector, 0);
  for (size_t got = 0; got < held.size();) {
    const ssize_t n = RealPread()(file->fd, held.data() + got, held.size() - got,
                                  first * kSector + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) _exit(96);
    if (n == 0) break;  // past the end: zeros
    got += static_cast<size_t>(n);
  }
  for (off_t sector = first; sector <= last; ++sector) {
    const auto [it, fresh] = file->synced.try_emplace(sector);
    if (fresh) std::memcpy(it->second.data(), held.data() + (sector - first) * kSector, kSector);
  }
}

// Writes the sector numbers `first` to `last` to `log`, as "a" or "a-b".
void LogRange(FILE* log, off_t first, off_t last) {
  if (first == last) {
    std::fprintf(log, " %lld", static_cast<long long>(first));
  } else {
    std::fprintf(log, " %lld-%lld", static_cast<long long>(first), static_cast<long long>(last));
  }
}

// The killing write and the cut; called with the guard held.
[[noreturn]] void CutPower(uint64_t seed, int fd, const void* buf, size_t len, off_t offset) {
  const char* log_path = std::getenv("ZAN_MEDDLE_POWER_LOSS_LOG");
  FILE* log = log_path != nullptr ? std::fopen(log_path, "a") : nullptr;
  const auto name = [](int of) {
    static char target[PATH_MAX];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", of);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    return target;
  };
  // The torn write: some of its sectors reach the file.
  if (log != nullptr) {
    std::fprintf(log, "torn write of %zu bytes at %lld to %s, sectors written:", len,
                 static_cast<long long>(offset), name(fd));
  }
  const char* bytes = static_cast<const char*>(buf);
  for (off_t at = offset; at < offset + static_cast<off_t>(len);) {
    const off_t sector = at / kSector;
    const off_t end = std::min<off_t>((sector + 1) * kSector, offset + static_cast<off_t>(len));
    if (Heads(seed, UINT64_MAX, static_cast<uint64_t>(sector))) {
      RealPwrite()(fd, bytes + (at - offset), static_cast<size_t>(end - at), at);
      if (log != nullptr) LogRange(log, sector, sector);
    }
    at = end;
  }
  if (log != nullptr) std::fprintf(log, "\n");
  // Every sector not synced yet: kept or lost.
  for (auto& [key, file] : Files()) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) continue;
    if (log != nullptr) {
      std::fprintf(log, "%s: %zu sectors not synced, put back:", name(file.fd), file.synced.size());
    }
    off_t first = -1, last = -1;
    for (const auto& [sector, held] : file.synced) {
      const off_t at = sector * kSector;
      if (Heads(seed, file.number, static_cast<uint64_t>(sector)) || at >= st.st_size) continue;
      RealPwrite()(file.fd, held.data(), static_cast<size_t>(std::min(kSector, st.st_size - at)),
                   at);
      if (log == nullptr) continue;
      if (sector != last + 1) {
        if (first >= 0) LogRange(log, first, last);
        first = sector;
      }
      last = sector;
    }
    if (log != nullptr) {
      if (first >= 0) LogRange(log, first, last);
      std::fprintf(log, "\n");
    }
  }
  if (log != nullptr) std::fclose(log);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

ssize_t InterposedWrite(int fd, const void* buf, size_t len, off_t offset) {
  const char* path = std::getenv("ZAN_MEDDLE_KILL_PATH");
  const char* at = std::getenv("ZAN_MEDDLE_KILL_AT_WRITE");
  uint64_t seed = 0;
  if (PowerLoss(&seed)) {
    const bool killed =
        IsTarget(fd, path) && writes.fetch_add(1) + 1 == std::strtol(at, nullptr, 10);
    const int saved = errno;
    std::unique_lock<std::mutex> hold(guard);
    if (Tracked* file = Track(fd)) KeepSynced(file, offset, len);
    if (killed) {
      hold.release();  // no write may come after the cut
      CutPower(seed, fd, buf, len, offset);
    }
    errno = saved;
    return RealPwrite()(fd, buf, len, offset);
  }
  if (path == nullptr || at == nullptr || !IsTarget(fd, path)) {
    return RealPwrite()(fd, buf, len, offset);
  }
  if (writes.fetch_add(1) + 1 != std::strtol(at, nullptr, 10)) {
    return RealPwrite()(fd, buf, len, offset);
  }
  if (len / 2 > 0) RealPwrite()(fd, buf, len / 2, offset);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// A sync of a file makes all of its sectors written before it durable. The
// guard is held across it, so no write to the file comes in between.
int InterposedSync(int fd, SyncFn real) {
  if (!PowerLoss()) return real(fd);
  std::lock_guard<std::mutex> hold(guard);
  const int done = real(fd);
  if (done != 0) return done;
  const int saved = errno;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    const auto it = Files().find({st.st_dev, st.st_ino});
    if (it != Files().end()) it->second.synced.clear();
  }
  errno = saved;
  return done;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return InterposedWrite(fd, buf, len, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t len, off_t offset) {
  return InterposedWrite(fd, buf, len, offset);
}

extern "C" int fdatasync(int fd) {
  static const SyncFn real = RealSync("fdatasync");
  return InterposedSync(fd, real);
}

extern "C" int fsync(int fd) {
  static const SyncFn real = RealSync("fsync");
  return InterposedSync(fd, real);
}

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}
