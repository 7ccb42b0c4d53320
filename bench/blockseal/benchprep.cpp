// Prepares blockseal's benchmark: a database file of a given size with a
// valid label and pseudo-random (seven-bit) blocks, and a version 1.0 keyfile for one
// AES-256 key whose bytes are printed in hex (for openssl enc -K); with
// KEYFILE2, a second keyfile of another key for re-encryption.
//
//   blockseal_benchprep DBFILE MEGABYTES SIZE_INDEX KEYFILE USER PASSWORD [KEYFILE2]
//   blockseal_benchprep --engine    prints the AES path, its lanes and the threads
//                                   blockseal converts with on this machine
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes.h"
#include "keyfile_builder.h"
#include "run_pipeline.h"

namespace {

void Put(std::vector<char>* s, size_t offset, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) (*s)[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool WriteKeyfile(const std::string& path, const zan_test::KeyfileKey& key, const char* user,
                  const char* password) {
  std::string content = zan_test::KeyfileV1(key, {{user, password, 1000, 32}});
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ok =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd >= 0) close(fd);
  if (!ok) std::perror(path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--engine") == 0) {
    std::printf("%s %d %d\n", aes_get_impl() == AES_IMPL_AESNI ? "AES-NI" : "table",
                aes_cbc_lanes(), conversion_threads());
    return 0;
  }
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s DBFILE MEGABYTES SIZE_INDEX KEYFILE USER PASSWORD [KEYFILE2]\n",
                 argv[0]);
    return 2;
  }
  const std::string db = argv[1], keyfile = argv[4];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  const uint32_t index = static_cast<uint32_t>(std::atoi(argv[3]));
  if (index < 1 || index > 5 || bytes == 0) {
    std::fprintf(stderr, "bad size or block size index\n");
    return 2;
  }
  const size_t bs = size_t{2048} << index;
  const uint32_t blocks = static_cast<uint32_t>(bytes / bs);

  int fd = open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(db.c_str());
    return 1;
  }
  std::mt19937_64 rng(42);
  const size_t chunk = size_t{1} << 20;
  std::vector<char> buf(chunk);
  for (uint64_t off = 0; off < uint64_t{blocks} * bs; off += chunk) {
    // Seven-bit bytes, as text would have: blockseal judges a key by
    // whether what it decrypts has the byte counts of random data, and
    // refuses one under which every block looks random.
    for (size_t i = 0; i < chunk; i += 8) {
      uint64_t r = rng() & 0x7f7f7f7f7f7f7f7fULL;
      std::memcpy(&buf[i], &r, 8);
    }
    size_t len = std::min<uint64_t>(chunk, uint64_t{blocks} * bs - off);
    if (off == 0) {
      std::fill(buf.begin(), buf.begin() + 4096, 0);
      Put(&buf, 1026, 1, 2);       // little-endian
      Put(&buf, 1030, 1, 2);       // one volume
      Put(&buf, 1100, index, 4);   // block size index
      Put(&buf, 1112, blocks, 4);  // last block
      Put(&buf, 1532, 5, 2);       // manager directory name
      std::memcpy(&buf[1534], "/shm/", 5);
    }
    if (pwrite(fd, buf.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len)) {
      std::perror(db.c_str());
      return 1;
    }
  }
  close(fd);

  zan_test::KeyfileKey key{"BENCH-KEY", zan_test::TestKey(7, 32), "benchmark"};
  if (!WriteKeyfile(keyfile, key, argv[5], argv[6])) return 1;
  zan_test::KeyfileKey other{"BENCH-KEY2", zan_test::TestKey(8, 32), "benchmark"};
  if (argc == 8 && !WriteKeyfile(argv[7], other, argv[5], argv[6])) return 1;
  for (uint8_t b : key.key) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
