// blockseal on a file system that fills up part-way: the database is sparse
// (the second half of every block is a hole), so writing each converted
// block back needs a new page. The run must end with the write error and
// status 1, remove its lock file, and leave every block either converted or
// exactly as it was, never half of each; its progress record stays, and
// once there is room again -resume completes the conversion. (The build
// with small batches keeps the record small beside the database.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "db_builder.h"
#include "keys_fixture.h"
#include "reference_cipher.h"

namespace blockseal_test {
namespace {

constexpr uint32_t kBlocks = 400;
constexpr size_t kBs = 8192;
constexpr size_t kPage = 4096;

// Writes `content` leaving all-zero pages as holes.
bool WriteSparse(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  for (size_t off = 0; ok && off < content.size(); off += kPage) {
    if (content.compare(off, kPage, std::string(kPage, '\0')) == 0) continue;
    ok = pwrite(fd, content.data() + off, kPage, static_cast<off_t>(off)) ==
         static_cast<ssize_t>(kPage);
  }
  return close(fd) == 0 && ok;
}

TEST(DiskFull, EndsWithWriteErrorAndNoHalfBlocks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir outer;
  const std::string mnt = (outer / "mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const std::string key = WriteKeyfileV1(outer, "a.key", KeyA());

  DbLayout layout;
  layout.size_index = 2;
  layout.blocks = kBlocks;
  layout.zero_blocks = {};
  std::string plain = MakeDatabase(layout);
  for (uint32_t b = 2; b <= kBlocks; ++b) plain.replace((b - 1) * kBs + kPage, kPage, kPage, '\0');

  // Everything that needs the small file system runs in a child with its
  // own mount namespace, so the mount disappears with it whatever happens.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(2);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    // About 110 pages more than the sparse database occupies.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) _exit(2);
    const std::string db = mnt + "/QUARN.DAT";
    if (!WriteSparse(db, plain)) _exit(3);
    RunResult r = RunBlockseal(Args({{"-dbfile", db}, OutKey(key)}), "", BLOCKSEAL_SMALL_BINARY);
    WriteFile((outer / "status"), std::to_string(r.status));
    WriteFile((outer / "stderr"), r.err);
    WriteFile((outer / "lock"), FileExists(mnt + "/quarn.lck") ? "left" : "gone");
    WriteFile((outer / "after"), ReadFile(db));
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=16m") != 0) _exit(4);
    r = RunBlockseal(Args({{"-dbfile", db, "-resume"}, OutKey(key)}), "", BLOCKSEAL_SMALL_BINARY);
    WriteFile((outer / "resumed"), std::to_string(r.status) + "\n" + r.err);
    WriteFile((outer / "record"), FileExists(db + ".progress") ? "left" : "gone");
    WriteFile((outer / "final"), ReadFile(db));
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);

  EXPECT_EQ(ReadFile((outer / "status")), "1");
  EXPECT_EQ(ReadFile((outer / "lock")), "gone");
  const std::string err = ReadFile((outer / "stderr"));
  // The space runs out for a block, or for the progress record (which grows
  // by the prints of each write, and is written anew after each sync).
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      err, m,
      std::regex("Error (writing|protecting) /data/db1/QUARN\\.DAT, block ([0-9]+): "
                 "(progress record .*/QUARN\\.DAT\\.progress: [a-z ]+: )?"
                 "No space left on device\n"
                 "The progress record .*/QUARN\\.DAT\\.progress is kept: run blockseal again with "
                 "-resume to complete the conversion, or with -rollback to undo it\\.\n")))
      << err;
  const uint32_t failed = static_cast<uint32_t>(std::stoul(m[2]));
  ASSERT_GT(failed, 2u);
  ASSERT_LT(failed, kBlocks);

  const std::string after = ReadFile((outer / "after"));
  ASSERT_EQ(after.size(), plain.size());
  EXPECT_EQ(LabelU16(after, kFlagsOffset) & kEncryptedFlag, kEncryptedFlag);
  for (uint32_t b = 2; b <= kBlocks; ++b) {
    const size_t off = (b - 1) * kBs;
    if (b < failed) {
      Bytes want =
          EncryptUnit(KeyA().key, b, reinterpret_cast<const uint8_t*>(plain.data()) + off, kBs);
      ASSERT_EQ(after.compare(off, kBs, reinterpret_cast<const char*>(want.data()), kBs), 0)
          << "block " << b << " not converted";
    } else {
      ASSERT_EQ(after.compare(off, kBs, plain, off, kBs), 0) << "block " << b << " changed";
    }
  }

  EXPECT_EQ(ReadFile((outer / "resumed")), "0\n");
  EXPECT_EQ(ReadFile((outer / "record")), "gone");
  const std::string final_db = ReadFile((outer / "final"));
  ASSERT_EQ(final_db.size(), plain.size());
  EXPECT_EQ(final_db.compare(0, kPage, after, 0, kPage), 0) << "the label";
  for (uint32_t b = 2; b <= kBlocks; ++b) {
    const size_t off = (b - 1) * kBs;
    Bytes want =
        EncryptUnit(KeyA().key, b, reinterpret_cast<const uint8_t*>(plain.data()) + off, kBs);
    ASSERT_EQ(final_db.compare(off, kBs, reinterpret_cast<const char*>(want.data()), kBs), 0)
        << "block " << b << " after -resume";
  }
}

}  // namespace
}  // namespace blockseal_test
