/*
 * Runs the program under test as a child process and gives the tests byte-level access to the
 * files it works on. RunOrderflip feeds standard input through a pipe, drains both output pipes
 * until they close, then reaps the child for its status and peak memory. The block helpers number
 * blocks from 1, so block b starts at byte (b - 1) * block size. MatchesRendering uses the same
 * numbering to compare a file with the generator's blocks.
 */
#include "orderflip_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orderflip_test {

Result RunOrderflip(const std::vector<std::string>& args, const std::string& input,
                    uint64_t file_size_limit, const std::string& program) {
  Result r;
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return r;
  // The input is small enough for the pipe's buffer.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return r;
  // Closed before the fork, so the child holds no write end either and meets end of file right
  // after the input.
  close(in[1]);
  pid_t pid = fork();
  if (pid == 0) {
    if (file_size_limit != 0) {
      const struct rlimit limit = {file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // The default action of SIGXFSZ would kill the program at the limit. An ignored signal stays
      // ignored across execv, so the write returns an error instead.
      signal(SIGXFSZ, SIG_IGN);
    }
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    std::string prog = program.empty() ? ORDERFLIP_BINARY : program;
    argv.push_back(prog.data());
    // execv wants writable char pointers; argv points into these strings, so they must stay alive
    // and unmoved until the call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent holds a write end, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  // Both pipes are polled together, so a child that fills one while the other is quiet cannot
  // block for good. An entry set to -1 is skipped by poll.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadBlock(const std::string& path, uint32_t block, uint32_t block_size) {
  std::vector<uint8_t> data(block_size);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = pread(fd, data.data(), block_size, static_cast<off_t>(block - 1) * block_size);
  close(fd);
  // A short read gives an empty vector, which equals no real block.
  if (n != static_cast<ssize_t>(block_size)) data.clear();
  return data;
}

void WriteBlock(const std::string& path, uint32_t block, const std::vector<uint8_t>& data) {
  int fd = open(path.c_str(), O_WRONLY);
  // The data's own size serves as the block size, so it must be exactly one block long.
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(block - 1) * data.size());
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
}

::testing::AssertionResult MatchesRendering(const std::string& path, const dbgen::Database& db,
                                            const dbgen::RenderOptions& ro,
                                            const std::vector<uint32_t>& skip) {
  const uint32_t bs = db.block_size();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
  std::vector<uint8_t> got(bs);
  const std::vector<uint8_t> zeros(bs, 0);
  std::string diffs;
  int bad = 0;
  for (uint32_t b = 1; b <= db.last_block(); ++b) {
    if (std::find(skip.begin(), skip.end(), b) != skip.end()) continue;
    if (pread(fd, got.data(), bs, static_cast<off_t>(b - 1) * bs) != static_cast<ssize_t>(bs)) {
      close(fd);
      return ::testing::AssertionFailure() << "short read at block " << b;
    }
    // Free holes are checked against zeros, not against the generator's rendering.
    if (db.Kind(b) == dbgen::BlockKind::kFreeHole) {
      if (std::memcmp(got.data(), zeros.data(), bs) != 0) {
        if (++bad <= 8) diffs += ' ' + std::to_string(b) + "(hole written)";
      }
      continue;
    }
    if (got != db.StoredBlock(b, ro)) {
      // Every difference is counted, but only the first eight are listed.
      if (++bad <= 8) {
        diffs += ' ' + std::to_string(b) + "(" + dbgen::BlockKindName(db.Kind(b)) + ")";
      }
    }
  }
  close(fd);
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " blocks differ:" << diffs;
}

}  // namespace orderflip_test
