// The floor that one sync of a progress record per batch puts under an
// in-place conversion on the disk at hand: overwrites FILE with its own
// bytes, a batch at a time, starting each batch towards the disk as it is
// written, and syncs the file at the end. With SYNCS, each batch is
// preceded by a write of the size of its sector prints to RECORD and a sync
// of it, as blockseal's record gets. The file's content is left as it was.
//
//   blockseal_sync_floor FILE BATCH_MIB SYNCS(0|1) RECORD
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: blockseal_sync_floor FILE BATCH_MIB SYNCS(0|1) RECORD\n");
    return 2;
  }
  const long mib = std::strtol(argv[2], nullptr, 10);
  const bool syncs = std::strcmp(argv[3], "1") == 0;
  if (mib < 1 || mib > 256 || (!syncs && std::strcmp(argv[3], "0") != 0)) {
    std::fprintf(stderr, "blockseal_sync_floor: BATCH_MIB must be 1 to 256, SYNCS 0 or 1\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  const int record = syncs ? open(argv[4], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (fd < 0 || (syncs && record < 0)) {
    std::perror("blockseal_sync_floor");
    return 1;
  }
  const size_t batch = static_cast<size_t>(mib) << 20;
  // Two CRC-32C prints per 512-byte sector, and a slot.
  std::vector<unsigned char> data(batch), prints(batch / 512 * 8 + 4096, 0x5a);
  const off_t size = lseek(fd, 0, SEEK_END);
  bool ok = true;
  for (off_t at = 0; ok && at < size; at += static_cast<off_t>(batch)) {
    const size_t len = read_at(fd, data.data(), batch, at);
    if (len == 0) break;
    if (syncs) {
      ok = pwrite(record, prints.data(), prints.size(), 0) == static_cast<ssize_t>(prints.size()) &&
           fdatasync(record) == 0;
    }
    ok = ok && write_at(fd, data.data(), len, at) == len;
    sync_file_range(fd, at, static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
  }
  ok = ok && fdatasync(fd) == 0;
  if (record >= 0) {
    close(record);
    unlink(argv[4]);
  }
  if (!ok) std::perror("blockseal_sync_floor");
  return ok ? 0 : 1;
}
