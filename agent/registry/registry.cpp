/*
 * Moves the registry's header and records between the file and the process-wide buffers, under
 * whole-file locks, and searches the sorted names of a header in memory. The open functions only
 * return a descriptor; the caller puts it in `regfd`, which the read and write functions and the
 * failure exits use. ReadRegHeader has to run before ReadCfgRecord, because the format it finds
 * sets the lowest record offset accepted. Writers fill `hdr` or `reg` first and hold the exclusive
 * lock while the write functions run.
 */
#include "registry.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "registry_format.h"

using registry::HeaderStatus;

extern "C" {
int regfd = -1;
unsigned char hdr[75776];
unsigned char reg[1024];
int oldregfmt = 0;
}

// registry.h spells the sizes as plain numbers; these tie them to the layout: 20 + 2104 * 36 + 12
// = 75776.
static_assert(sizeof hdr == registry::kHeaderSize);
static_assert(sizeof reg == registry::kRecordSize);

namespace {

// Lets go of the registry file: with its lock when the caller holds one.
void Release(int locked) {
  if (regfd < 0) return;
  if (locked) {
    regclose(regfd);
  } else {
    close(regfd);
  }
  regfd = -1;
}

// The unit's way out: release the file, report, end the process. _exit,
// because the unit may run in a forked connection process whose parent's
// exit handlers and stdio buffers are not its own.
[[noreturn]] void Fail(int locked, const char* text) {
  Release(locked);
  std::fputs(text, stderr);
  std::fflush(stderr);
  _exit(1);
}

// The same for a system error, written as perror() writes it.
[[noreturn]] void FailWithError(int locked, const char* label) {
  // Saved first, since unlocking and closing may overwrite errno.
  int error = errno;
  Release(locked);
  std::fprintf(stderr, "%s: %s\n", label, std::strerror(error));
  std::fflush(stderr);
  _exit(1);
}

// Reads up to `size` bytes; the count read, or -1 when a read fails.
ssize_t ReadFully(int fd, unsigned char* buffer, size_t size) {
  // An error after some bytes still gives -1 with errno set, which ReadCfgRecord examines; a short
  // count therefore means end of file.
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes up to `size` bytes; the count written (short when the file system
// took only part of it), or -1 when nothing could be written.
ssize_t WriteFully(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already written outrank the error: 512 of 1024 written before the disk is full gives
    // 512, which callers report as a short write without an errno text.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void StoreWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

int Open(const char* dir, int flags, mode_t mode) {
  std::string path = std::string(dir) + registry::kRegistryFileName;
  // The umask belongs to the whole process, so it is zero just for this open, which lets 02644
  // through unchanged, and is put back at once. O_NONBLOCK stays on the descriptor: a read that
  // meets a mandatory lock fails with EAGAIN instead of waiting.
  mode_t old_mask = umask(0);
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  umask(old_mask);
  return fd;
}

int Convert(const char* src, char* dst, int size, int (*convert)(int)) {
  // A size of 1 leaves room for just the NUL, and 0 or less leaves `dst` untouched. With size 5,
  // "ABCDEF" is cut to four letters and the result is 4.
  if (size < 2 || src[0] == '\0') {
    if (size > 0) dst[0] = '\0';
    return 0;
  }
  int n = 0;
  for (; n < size - 1 && src[n] != '\0'; ++n) {
    dst[n] = static_cast<char>(convert(static_cast<unsigned char>(src[n])));
  }
  dst[n] = '\0';
  return n;
}

int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
int AsciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

extern "C" {

int osregopen(const char* dir, int flags, int locktype) {
  int fd = Open(dir, flags, 02644);
  if (fd < 0) return -1;
  if (locktype == F_WRLCK) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return -1;
    }
    // Set-group-ID without group-execute asks for mandatory locking where
    // the file system offers it, so that lockless readers wait for writers.
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == 0 &&
        fchmod(fd, (st.st_mode & 07777) | S_ISGID) != 0) {
      close(fd);
      return -1;
    }
  }
  struct flock lock = {};
  lock.l_type = static_cast<short>(locktype);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so records written later are
  // covered too.
  lock.l_len = 0;
  while (fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  return fd;
}

int regcreate(const char* dir) { return osregopen(dir, O_RDWR | O_CREAT | O_EXCL, F_WRLCK); }
int regopenexc(const char* dir) { return osregopen(dir, O_RDWR, F_WRLCK); }
int regopenshr(const char* dir) { return osregopen(dir, O_RDONLY, F_RDLCK); }
int regopennot(const char* dir) { return Open(dir, O_RDONLY, 0); }

// Leaves `regfd` as it is, so a caller that passed it must not use the old number again. The
// descriptor is closed even when the unlock fails.
int regclose(int fd) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
  }
  return close(fd);
}

void reglockwait(void) {
  struct timeval wait = {0, 100000};
  select(0, nullptr, nullptr, nullptr, &wait);
}

int ReadRegHeader(int locked) {
  if (lseek(regfd, 0, SEEK_SET) < 0) FailWithError(locked, "(seek registry header)");
  ssize_t got = ReadFully(regfd, hdr, sizeof hdr);
  // The signed comparison lets a failed read (-1) take the same exit as a file below 2048 bytes.
  if (got < static_cast<ssize_t>(registry::kOldHeaderSize)) {
    Fail(locked, "(read registry header): file corrupt\n");
  }
  // Nothing of an earlier file may stay behind a shorter one.
  std::fill(hdr + got, hdr + sizeof hdr, 0);

  registry::HeaderInfo info = registry::ParseHeader({hdr, static_cast<size_t>(got)});
  switch (info.status) {
    case HeaderStatus::kOk:
      break;
    case HeaderStatus::kTooShort:
    case HeaderStatus::kBadCount:
      Fail(locked, "(read registry header): file corrupt\n");
    case HeaderStatus::kBadMagic:
      Fail(locked, "(registry): bad file header\n");
  }
  oldregfmt = info.old_format ? 1 : 0;
  // Later code reads the count from one place, whatever the format.
  if (info.old_format) StoreWord(hdr + registry::kCountOffset, info.count);
  return 0;
}

int ReadCfgRecord(int offset, int locked) {
  // The sign is tested before the cast: -1 as size_t would be huge and pass the minimum. That
  // minimum is 2048 after an old-format header and 75776 otherwise.
  if (offset < 0 || static_cast<size_t>(offset) < registry::MinRecordOffset(oldregfmt != 0)) {
    Fail(locked, "(registry entry offset): file corrupt\n");
  }
  if (lseek(regfd, offset, SEEK_SET) < 0) FailWithError(locked, "(seek registry entry)");
  ssize_t got = ReadFully(regfd, reg, sizeof reg);
  if (got < 0) {
    if (!locked && errno == EAGAIN) {
      // A writer holds its mandatory lock; try again shortly.
      reglockwait();
      return 1;
    }
    FailWithError(locked, "(read registry entry)");
  }
  if (static_cast<size_t>(got) < sizeof reg) Fail(locked, "(read registry entry): file corrupt\n");
  return 0;
}

int WriteRegHeader(void) {
  StoreWord(hdr + registry::kMark1Offset, registry::kMark1);
  StoreWord(hdr + registry::kMark2Offset, registry::kMark2);
  if (lseek(regfd, 0, SEEK_SET) < 0) FailWithError(1, "(seek registry header)");
  ssize_t written = WriteFully(regfd, hdr, sizeof hdr);
  if (written < 0) FailWithError(1, "(write registry header)");
  if (static_cast<size_t>(written) < sizeof hdr) Fail(1, "(write registry header)\n");
  return static_cast<int>(written);
}

int WriteCfgRecord(int offset) {
  // Measured against the current header even when `oldregfmt` is 1, since WriteRegHeader writes
  // that size whatever was read.
  if (offset < 0 || static_cast<size_t>(offset) < registry::kHeaderSize) {
    Fail(1, "(registry entry offset): file corrupt\n");
  }
  if (lseek(regfd, offset, SEEK_SET) < 0) FailWithError(1, "(seek registry entry)");
  ssize_t written = WriteFully(regfd, reg, sizeof reg);
  if (written < 0) FailWithError(1, "(write registry entry)");
  if (static_cast<size_t>(written) < sizeof reg) Fail(1, "(write registry entry): file corrupt\n");
  return static_cast<int>(written);
}

// With entries A, AB and B, a search for AC looks at AB (smaller, low = 2), then at B (not
// smaller, high stays 2), and answers 0 with index 2, the place where AC belongs. AddEntry inserts
// at this index, which is what keeps the entries sorted for the next search.
int regsearch(const unsigned char* header, int length, const char* name, int* index) {
  std::span<const uint8_t> full(header, registry::kHeaderSize);
  uint32_t count = 0;
  registry::ReadWord(full, registry::kCountOffset, &count);
  // Keeps a damaged count from leading past the 2104 entries of the buffer.
  size_t high = std::min<size_t>(count, registry::kMaxEntries);
  size_t low = 0;
  const auto* wanted = reinterpret_cast<const uint8_t*>(name);
  size_t wanted_length = length > 0 ? static_cast<size_t>(length) : 0;
  // Lower bound over names ordered by unsigned bytes, a prefix first.
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    std::span<const uint8_t> entry;
    registry::EntryName(full, middle, &entry);
    if (std::lexicographical_compare(entry.begin(), entry.end(), wanted, wanted + wanted_length)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  *index = static_cast<int>(low);
  // The bound is tested first: low equals the count when every name is smaller, and that slot
  // holds no entry.
  std::span<const uint8_t> found;
  return low < std::min<size_t>(count, registry::kMaxEntries) &&
                 registry::EntryName(full, low, &found) && found.size() == wanted_length &&
                 std::equal(found.begin(), found.end(), wanted)
             ? 1
             : 0;
}

// A length of 0 gives 1, so callers that need a name test for an empty one themselves.
int validcnf(const char* name, int length) {
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return 0;
  }
  return 1;
}

void print_bad_cnf_name(const char* name, int length) {
  std::string text = ": invalid instance name '";
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= ' ' && c <= '~') {
      text += static_cast<char>(c);
    } else {
      // Backslash, three digits and the NUL fill the five bytes; `c` is unsigned, so its largest
      // value, 255, still takes three digits (377).
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      text += octal;
    }
  }
  text += "'\n";
  std::fputs(text.c_str(), stderr);
}

int cvtlower(const char* src, char* dst, int size) { return Convert(src, dst, size, AsciiLower); }
int cvtupper(const char* src, char* dst, int size) { return Convert(src, dst, size, AsciiUpper); }

}  // extern "C"
