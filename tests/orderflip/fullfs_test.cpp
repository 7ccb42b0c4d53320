// orderflip on a file system that really fills up: a small tmpfs in a
// mount namespace of the test's own. A block rewritten in place needs no
// new room, so the database is made sparse: the second half of every block
// whose type has no nodes (only its header is converted) is zeros, left as
// a hole, and writing such a block back needs a new page.
// With room for only some of those pages, the run must end at the block
// whose page finds no room, or sooner where its progress record (which
// grows as it goes) finds none, with "Error writing block N." or "Error
// protecting block N: progress record ..." and the system's text, status
// 1, and:
// - every block the loop rewrites before N converted;
// - block N and every later block as it was (big string blocks, written
//   when a data block refers to them, are stored whole and need no room);
// - no block half converted.
// First, though, with no room for the progress record beside it, the run
// is refused before it writes anything.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dbgen.h"
#include "orderflip_run.h"

namespace orderflip_test {
namespace {

using dbgen::BlockKind;
using dbgen::ByteOrder;

constexpr size_t kPage = 4096;

bool ZeroPage(const std::vector<uint8_t>& bytes, size_t offset) {
  for (size_t i = offset; i < offset + kPage; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class FullFileSystem : public ScratchDir {};

TEST_F(FullFileSystem, StopsAtTheFirstBlockWithoutRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  dbgen::Options o;
  o.size_index = 2;
  o.blocks = 300;
  o.seed = 41;
  const dbgen::Database db(o);
  const uint32_t bs = db.block_size();
  ASSERT_EQ(bs % kPage, 0u);
  // A block as stored, with the hole of a block without nodes.
  auto expected = [&](uint32_t b, const dbgen::RenderOptions& ro) {
    std::vector<uint8_t> bytes = db.StoredBlock(b, ro);
    if (db.Kind(b) == BlockKind::kOther) std::fill(bytes.begin() + kPage, bytes.end(), 0);
    return bytes;
  };
  std::vector<uint8_t> source;
  for (uint32_t b = 1; b <= db.last_block(); ++b) {
    const std::vector<uint8_t> block = expected(b, Source(ByteOrder::kLittle));
    source.insert(source.end(), block.begin(), block.end());
  }

  // Holes: the all-zero pages of every block but the big string ones (those
  // are stored whole). The blocks rewritten in file order need one new page
  // per hole.
  auto in_order = [&](uint32_t b) {
    return db.Converted(b) && db.Kind(b) != BlockKind::kBigString;
  };
  std::vector<bool> hole(source.size() / kPage, false);
  std::vector<uint32_t> hole_blocks;  // the block of each hole filled in order
  for (uint32_t b = 1; b <= db.last_block(); ++b) {
    for (size_t p = 0; p < bs / kPage; ++p) {
      const size_t offset = size_t{b - 1} * bs + p * kPage;
      if (db.Kind(b) == BlockKind::kBigString || !ZeroPage(source, offset)) continue;
      hole[offset / kPage] = true;
      if (in_order(b)) hole_blocks.push_back(b);
    }
  }
  ASSERT_GT(hole_blocks.size(), 20u) << "too few zero pages to fill";
  const size_t room = hole_blocks.size() / 2;  // pages left free
  const uint32_t stop = hole_blocks[room];     // the block of the first page without room
  ASSERT_GT(stop, 1u);

  const std::string mnt = Path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // Everything that needs the small file system runs in a child with its own
  // mount namespace, so the mount goes with it whatever happens.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(2);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) _exit(2);
    const std::string file = mnt + "/db";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(source.size())) != 0) _exit(3);
    for (size_t page = 0; page < hole.size(); ++page) {
      if (hole[page]) continue;
      if (pwrite(fd, source.data() + page * kPage, kPage, static_cast<off_t>(page * kPage)) !=
          static_cast<ssize_t>(kPage))
        _exit(3);
    }
    close(fd);
    // Fill the rest, then give back exactly `room` pages.
    fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::vector<char> chunk(kPage, 'f');
    off_t filled = 0;
    while (write(fd, chunk.data(), kPage) == static_cast<ssize_t>(kPage)) filled += kPage;
    if (ftruncate(fd, filled - static_cast<off_t>(room * kPage)) != 0) _exit(3);
    struct statvfs vfs;
    if (statvfs(mnt.c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_frsize != room * kPage) _exit(4);

    const Result refused = RunOrderflip({"-b", file});
    PutText(Path("status0"), std::to_string(refused.status));
    PutText(Path("out0"), refused.out);
    WriteFileBytes(Path("after0"), ReadFile(file));
    // Room for the record: its identity block, two slots with room for a
    // window (1 MiB) each, and the first step of its notes (64 KiB).
    const off_t record = 4096 + 2 * (4096 + (off_t{1} << 20)) + 65536;
    if (ftruncate(fd, filled - static_cast<off_t>(room * kPage) - record) != 0) _exit(3);

    const Result r = RunOrderflip({"-b", file});
    PutText(Path("status"), std::to_string(r.status));
    PutText(Path("out"), r.out);
    WriteFileBytes(Path("after"), ReadFile(file));
    close(fd);
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "the file system could not be prepared";

  EXPECT_EQ(Text(Path("status0")), "1");
  EXPECT_NE(Text(Path("out0")).find("Error creating progress record "), std::string::npos)
      << Text(Path("out0"));
  EXPECT_TRUE(ReadFile(Path("after0")) == source) << "written without a record";

  EXPECT_EQ(Text(Path("status")), "1");
  const std::string out = Text(Path("out"));
  // The record grows with the run (the prints of its writes and the blocks
  // it keeps whole), so the disk may fill at the record, or at a block
  // before the first one without a page of its own.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("\r\nError (writing block ([0-9]+)\\. Error 28=\\(No space left on device\\)|"
                 "protecting block ([0-9]+): progress record .*: No space left on device)")))
      << out;
  const uint32_t stopped = static_cast<uint32_t>(std::stoul(m[2].matched ? m[2] : m[3]));
  EXPECT_LE(stopped, stop) << out;
  EXPECT_GT(stopped, 1u) << out;
  EXPECT_EQ(out.find("Done converting"), std::string::npos) << out;

  const std::vector<uint8_t> after = ReadFile(Path("after"));
  ASSERT_EQ(after.size(), source.size());
  for (uint32_t b = 1; b <= db.last_block(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b) + " " + dbgen::BlockKindName(db.Kind(b)));
    const std::vector<uint8_t> now(after.begin() + size_t{b - 1} * bs,
                                   after.begin() + size_t{b} * bs);
    const bool old = now == expected(b, Source(ByteOrder::kLittle));
    const bool converted = now == expected(b, Converted(ByteOrder::kBig));
    ASSERT_TRUE(old || converted) << "half converted";
    if (in_order(b) && b < stopped) {
      EXPECT_TRUE(converted);
    }
    if (db.Kind(b) != BlockKind::kBigString && b >= stopped) {
      EXPECT_TRUE(old);
    }
  }
}

}  // namespace
}  // namespace orderflip_test
