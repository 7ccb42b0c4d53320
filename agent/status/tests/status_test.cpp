// The status file: content, order, permissions and who may empty it.
#include "Status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "Exception.h"
#include "process_tree.h"

namespace {

using zan_test::ReadFile;

class StatusFile : public testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and dir_ and path_
  // are built from it.
  zan_test::TempDir dir_holder_;
  const std::string dir_ = dir_holder_.path();
  const std::string path_ = dir_ + "/zanagent.status";
};

TEST_F(StatusFile, ConstructionTruncatesAndSetsMode0644WhateverTheUmask) {
  std::ofstream(path_) << "old content that must go\n";
  chmod(path_.c_str(), 0600);
  // The file already exists with mode 0600, so the mode given to open has no effect here; only the
  // constructor's fchmod, which no umask limits, can bring it to 0644.
  mode_t old_mask = umask(077);
  Status status(path_);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(StatusFile, LinesInKeyOrderFirstValueWinsEmptyValuesLeftOut) {
  Status status(path_);
  status.PublishProperty("version", "2015.2.5.953.1");
  status.PublishProperty("running", "yes");
  status.PublishProperty("running", "no");
  status.PublishProperty("daemonized", "yes");
  status.PublishProperty("empty", "");
  // Values are written raw, without escaping: the newline inside this one splits it into the lines
  // "odd=a=b" and "c".
  status.PublishProperty("odd", "a=b\nc");
  EXPECT_EQ(ReadFile(path_), "daemonized=yes\nodd=a=b\nc\nrunning=yes\nversion=2015.2.5.953.1\n");
}

TEST_F(StatusFile, OwnerEmptiesTheFileOnDestructionWithoutDeletingIt) {
  auto status = std::make_unique<Status>(path_);
  status->PublishProperty("application_server.interface_address", "*");
  status->TakeOwnership();
  // Changes nothing: "pid" is present by now, and a key keeps its first value.
  status->TakeOwnership();
  EXPECT_EQ(ReadFile(path_),
            "application_server.interface_address=*\npid=" + std::to_string(getpid()) + "\n");
  // The recorded pid equals getpid(), so the destructor clears the properties and rewrites: no
  // line is printed, the end offset is 0, and the file is cut to that length.
  status.reset();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(StatusFile, CopiesInOtherProcessesAndUnownedObjectsLeaveTheFile) {
  // A forked child that destroys its inherited copy leaves the file alone.
  auto owned = std::make_unique<Status>(path_);
  owned->TakeOwnership();
  const std::string content = ReadFile(path_);
  pid_t child = fork();
  if (child == 0) {
    // The child's getpid() differs from the inherited "pid" value, so the destructor skips the
    // rewrite and only closes its copy of the stream. Each rewrite ends with a flush, so closing
    // has no buffered text left to write.
    owned.reset();
    // Not a return or exit(): the child must not run the rest of the test or destroy its copy of
    // the fixture, whose directory the parent still uses.
    _exit(0);
  }
  int wstatus;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(ReadFile(path_), content);

  // An object on which nobody took ownership, or whose pid is not a
  // number, leaves its content in place.
  for (const char* pid : {"", "not a number"}) {
    auto unowned = std::make_unique<Status>(dir_ + "/other");
    unowned->PublishProperty("running", "yes");
    // Both rounds give owner 0, which no calling process has as its id: without the property the
    // lookup finds nothing, and strtol turns "not a number" into 0.
    if (*pid) unowned->PublishProperty("pid", pid);
    std::string before = ReadFile(dir_ + "/other");
    unowned.reset();
    EXPECT_EQ(ReadFile(dir_ + "/other"), before) << "pid '" << pid << "'";
    unlink((dir_ + "/other").c_str());
  }
}

// O_CREAT creates the file but no directory above it, so open itself fails and its errno text ends
// the message.
TEST_F(StatusFile, PathInAMissingDirectoryNamesPathAndError) {
  const std::string path = dir_ + "/missing/zanagent.status";
  try {
    Status status(path);
    FAIL() << "no exception";
  } catch (const ExceptionFrom<Status>& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to open status file " + path + ": No such file or directory");
  }
}

// A link or a special file in the status file's place is refused, and
// whatever it leads to keeps its content and mode.
TEST_F(StatusFile, NothingButARegularFileIsUsed) {
  const std::string target = dir_ + "/secret";
  std::ofstream(target) << "root only\n";
  chmod(target.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"link", [&] { symlink(target.c_str(), path_.c_str()); },
       "Too many levels of symbolic links"},
      // Nobody reads it: refused before it could block.
      {"fifo", [&] { mkfifo(path_.c_str(), 0600); }, "No such device or address"},
      {"directory", [&] { mkdir(path_.c_str(), 0700); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    try {
      Status status(path_);
      ADD_FAILURE() << "used";
    } catch (const ExceptionFrom<Status>& e) {
      const std::string prefix = "Failed to open status file " + path_ + ": ";
      // Opening a directory for writing can already fail in open, with "Is a directory", before
      // the regular-file check gives its own reason; either text will do.
      EXPECT_TRUE(std::string(e.what()) == prefix + c.reason ||
                  std::string(e.what()) == prefix + "Is a directory")
          << e.what();
    }
    // Frees the path for the next case: unlink removes the link itself (not its target) or the
    // fifo, and rmdir removes the directory that unlink leaves.
    unlink(path_.c_str());
    rmdir(path_.c_str());
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(target), "root only\n");
}

}  // namespace
