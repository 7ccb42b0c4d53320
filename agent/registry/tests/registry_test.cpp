// The instance registry unit on real files in a private registry directory.
#include "registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "registry_files.h"
#include "registry_format.h"
#include "registry_writer.h"

namespace registry_test {
namespace {

using registry::kHeaderSize;
using registry::kOldHeaderSize;
using registry::kRecordSize;

// Points QUARNSYS at a fresh directory for the duration of a test.
class RegistryTest : public ::testing::Test {
 protected:
  // dir_ is constructed before this body and destroyed after the destructor's body, so the
  // variable is unset before the directory goes away.
  RegistryTest() { setenv("QUARNSYS", dir_.path().c_str(), 1); }
  ~RegistryTest() override { unsetenv("QUARNSYS"); }

  const std::string& dir() const { return dir_.path(); }
  std::string file() const { return dir_.path() + "quarn.reg"; }

  // A current-format file whose one entry ("inst") points at a record of
  // the given raw bytes.
  std::vector<uint8_t> FileWithRecord(const std::vector<uint8_t>& record) {
    // Header and entry are built in the global hdr and copied from there. The record bypasses
    // AddItem, so it may hold items the writer would refuse.
    registry::InitHeader();
    registry::AddEntry("inst", registry::RecordOffset(0));
    std::vector<uint8_t> bytes(kHeaderSize + record.size());
    std::memcpy(bytes.data(), hdr, kHeaderSize);
    std::memcpy(bytes.data() + kHeaderSize, record.data(), record.size());
    return bytes;
  }

 private:
  TempDir dir_;
};

// An instance whose record holds a single item of type 1, the type that the directory lookup
// compares; the cases below show other types being skipped.
Instance At(const std::string& name, const std::string& directory) {
  return {name, {{1, directory}}};
}

// The rule these cases pin down: take the first type 1 item, drop one trailing slash from it, and
// compare the rest byte for byte with the request, which is not trimmed. So "/opt/q1//" becomes
// "/opt/q1/" and misses "/opt/q1", while "/" becomes the empty string and matches an empty
// request. An item that is empty to begin with matches nothing.
TEST_F(RegistryTest, DirectoryComparisons) {
  struct Case {
    const char* what;
    std::vector<Instance> instances;
    const char* request;
    int expected;
  };
  const Case cases[] = {
      {"stored with slash", {At("q1", "/opt/q1/")}, "/opt/q1", 1},
      {"stored without slash", {At("q1", "/opt/q1")}, "/opt/q1", 1},
      {"request is a prefix", {At("q1", "/opt/q1")}, "/opt/q", 0},
      {"stored is a prefix", {At("q1", "/opt/q1")}, "/opt/q10", 0},
      {"stored is a prefix, with slash", {At("q1", "/opt/q1/")}, "/opt/q10", 0},
      {"request keeps its slash", {At("q1", "/opt/q1/")}, "/opt/q1/", 0},
      {"only one slash dropped", {At("q1", "/opt/q1//")}, "/opt/q1", 0},
      {"bytes compared exactly", {At("q1", "/opt/Q1")}, "/opt/q1", 0},
      {"empty item", {At("q1", "")}, "", 0},
      {"root directory", {At("root", "/")}, "", 1},
      {"second instance", {At("a", "/opt/a"), At("b", "/opt/q1")}, "/opt/q1", 1},
      {"first directory item only", {{"q1", {{1, "/opt/other"}, {1, "/opt/q1"}}}}, "/opt/q1", 0},
      {"other item types skipped",
       {{"q1", {{7, "/opt/q1"}, {2, ""}, {1, "/opt/q1"}}}},
       "/opt/q1",
       1},
      {"no directory item", {{"q1", {{7, "/opt/q1"}}}}, "/opt/q1", 0},
      {"no instances", {}, "/opt/q1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // regcreate refuses a file that exists, so the previous case's registry has to go first.
    std::filesystem::remove(file());
    ASSERT_TRUE(WriteRegistry(dir(), c.instances));
    EXPECT_EQ(valid_instance_directory(c.request), c.expected);
    // The bool form folds "not registered" (0) and "no usable registry" (-1) into false.
    EXPECT_EQ(IsQuarnDirectory(c.request), c.expected == 1);
  }
}

TEST_F(RegistryTest, ItemsMustLieInsideTheRecord) {
  // Fill the record with one filler item so that the directory item starts
  // at `start`, then give it `length` bytes of "/d" followed by 'x's.
  auto record = [](size_t start, size_t length, const std::string& text) {
    std::vector<uint8_t> bytes(kRecordSize, 0);
    size_t at = registry::kItemsOffset;
    while (at < start) {
      // An item takes two bytes plus its data, so a gap of 300 bytes is closed by fillers with 255
      // and 41 data bytes (257 + 43). The gap must never come down to a single byte, because no
      // item is that small and the unsigned subtraction would wrap.
      size_t filler = std::min<size_t>(255, start - at - 2);
      bytes[at] = 9;
      bytes[at + 1] = static_cast<uint8_t>(filler);
      at += 2 + filler;
    }
    bytes[at] = 1;
    // With the type on the last byte there is no place left for a length, and the loop below
    // likewise drops data that would fall outside the record.
    if (at + 1 < kRecordSize) bytes[at + 1] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length && at + 2 + i < kRecordSize; ++i) {
      bytes[at + 2 + i] = static_cast<uint8_t>(i < text.size() ? text[i] : 'x');
    }
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    std::string request;
    int expected;
  };
  const std::string ten = "/d" + std::string(8, 'x');
  // The record has 1,024 bytes. An item at 1012 with 10 data bytes ends at 1012 + 2 + 10 = 1024
  // and just fits; one byte later it would need 1,025. At 1022 the type and length fill the
  // record, so none of the 200 announced bytes lies inside it.
  const Case cases[] = {
      {"ends on the last byte", record(1012, 10, ten), ten, 1},
      {"reaches one byte past", record(1013, 10, ten), ten, 0},
      {"type on the last byte", record(1023, 0, ""), "", 0},
      {"length byte reaches past", record(1022, 200, "/d"), "/d", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir(), FileWithRecord(c.record));
    EXPECT_EQ(valid_instance_directory(c.request.c_str()), c.expected);
  }
}

// Only the owner and the write bits decide: the file must belong to user 0 and be writable by
// neither group nor others, while the group and the set-group-ID bit do not matter. Read-only mode
// 0444 does not make up for a wrong owner. Giving the file to other users takes root privileges,
// so the test has to run as root.
TEST_F(RegistryTest, OwnershipAndMode) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    int expected;
  };
  const Case cases[] = {
      {0, 0, 0644, 1},      {0, 0, 02644, 1},  {0, 0, 0600, 1},  {0, 65534, 0644, 1},
      {65534, 0, 0644, -1}, {1, 1, 0444, -1},  {0, 0, 0664, -1}, {0, 0, 0646, -1},
      {0, 0, 0666, -1},     {0, 0, 02664, -1},
  };
  ASSERT_TRUE(WriteRegistry(dir(), {At("q1", "/opt/q1")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid << " " << std::oct << c.mode);
    ASSERT_EQ(chown(file().c_str(), c.uid, c.gid), 0);
    // The mode is set after the owner because chown can clear set-ID bits.
    ASSERT_EQ(chmod(file().c_str(), c.mode), 0);
    EXPECT_EQ(valid_instance_directory("/opt/q1"), c.expected);
    EXPECT_EQ(IsQuarnDirectory("/opt/q1"), c.expected == 1);
  }
  std::filesystem::remove(file());
  // A missing registry gives -1, as a rejected one does; 0 is kept for a registry that was read
  // and lacks the directory.
  EXPECT_EQ(valid_instance_directory("/opt/q1"), -1);
  EXPECT_FALSE(IsQuarnDirectory("/opt/q1"));
}

TEST_F(RegistryTest, PathWithNulIsNeverRegistered) {
  ASSERT_TRUE(WriteRegistry(dir(), {At("q1", "/opt/q1")}));
  EXPECT_TRUE(IsQuarnDirectory("/opt/q1"));
  // The explicit length of 10 keeps the NUL and the two bytes behind it. Cut at the NUL, the path
  // would read "/opt/q1", which is registered.
  EXPECT_FALSE(IsQuarnDirectory(std::string("/opt/q1\0/x", 10)));
}

TEST_F(RegistryTest, RegistryDirectoryName) {
  // QUARNSYS without its trailing slash still names the directory.
  ASSERT_TRUE(WriteRegistry(dir(), {At("q1", "/opt/q1")}));
  std::string bare = dir().substr(0, dir().size() - 1);
  setenv("QUARNSYS", bare.c_str(), 1);
  EXPECT_EQ(valid_instance_directory("/opt/q1"), 1);

  // 251 characters are accepted, 252 are not, even with a valid registry.
  for (size_t length : {size_t{251}, size_t{252}}) {
    // One component of d's pads the path to exactly `length` characters. The trailing slash is not
    // counted, since QUARNSYS is set without it.
    std::string deep = dir() + std::string(length - dir().size(), 'd');
    ASSERT_EQ(deep.size(), length);
    std::filesystem::create_directory(deep);
    // The writers accept both lengths here, so the -1 for 252 comes from the lookup through
    // QUARNSYS and not from a file that could not be written.
    ASSERT_TRUE(WriteRegistry(deep + "/", {At("q1", "/opt/q1")}));
    setenv("QUARNSYS", deep.c_str(), 1);
    EXPECT_EQ(valid_instance_directory("/opt/q1"), length == 251 ? 1 : -1) << length;
  }
}

TEST_F(RegistryTest, OldFormatHeaders) {
  // A short file with the old header.
  WriteFile(dir(), OldFormatFile({At("a", "/opt/a"), At("q1", "/opt/q1/")}));
  EXPECT_EQ(valid_instance_directory("/opt/q1"), 1);
  EXPECT_EQ(oldregfmt, 1);
  EXPECT_EQ(valid_instance_directory("/opt/b"), 0);

  // A full-size file whose format marks differ: the count is the old one,
  // and a record may start right behind the old header.
  std::vector<uint8_t> bytes = OldFormatFile({At("q1", "/opt/q1")});
  // Zeros now fill the file up to the current header size, so its length no longer gives the old
  // format away and the marks must decide.
  bytes.resize(kHeaderSize);
  // A reader that took the current count would see no entries, so finding the directory proves
  // that the old count was used.
  PutWord(bytes, registry::kCountOffset, 0);
  PutWord(bytes, registry::kMark1Offset, registry::kMark1);
  PutWord(bytes, registry::kMark2Offset, registry::kMark2 + 1);
  WriteFile(dir(), bytes);
  EXPECT_EQ(valid_instance_directory("/opt/q1"), 1);

  // ReadRegHeader moves the old count to where the current one lives.
  regfd = regopenshr(dir().c_str());
  ASSERT_GE(regfd, 0);
  ASSERT_EQ(ReadRegHeader(1), 0);
  EXPECT_EQ(oldregfmt, 1);
  uint32_t count = 0;
  ASSERT_TRUE(registry::ReadWord({hdr, sizeof hdr}, registry::kCountOffset, &count));
  EXPECT_EQ(count, 1u);
  regclose(regfd);

  // With both marks right the same file is in the current format, count 0.
  PutWord(bytes, registry::kMark2Offset, registry::kMark2);
  WriteFile(dir(), bytes);
  EXPECT_EQ(valid_instance_directory("/opt/q1"), 0);
  EXPECT_EQ(oldregfmt, 0);
}

// Each damaged file ends the reading process with exit status 1 and one
// exact message on standard error.
TEST_F(RegistryTest, DamagedFilesEndTheProcess) {
  // Starts each case from an intact file, so that a single change accounts for the message. It
  // uses EXPECT_TRUE because gtest's ASSERT macros return without a value and cannot be used in a
  // lambda that returns one.
  auto current = [&](const std::vector<Instance>& instances) {
    std::filesystem::remove(file());
    EXPECT_TRUE(WriteRegistry(dir(), instances));
    return ReadFile(dir());
  };
  const std::vector<Instance> one = {At("q1", "/opt/q1")};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  {
    auto b = current(one);
    // One byte less than the smaller of the two headers, so the file is too short for either
    // format.
    b.resize(kOldHeaderSize - 1);
    cases.push_back({"2,047 bytes", b, "(read registry header): file corrupt\n"});
  }
  {
    auto b = current(one);
    b[0] ^= 1;
    cases.push_back({"first magic word", b, "(registry): bad file header\n"});
  }
  {
    auto b = OldFormatFile(one);
    b[7] ^= 0x80;
    cases.push_back({"second magic word, old format", b, "(registry): bad file header\n"});
  }
  {
    auto b = current(one);
    PutWord(b, registry::kCountOffset, registry::kMaxEntries + 1);
    cases.push_back({"count beyond the header", b, "(read registry header): file corrupt\n"});
  }
  {
    auto b = current(one);
    // Read as a signed number this is -1, which would slip past a check against the upper limit
    // alone.
    PutWord(b, registry::kCountOffset, 0xFFFFFFFF);
    cases.push_back({"negative count", b, "(read registry header): file corrupt\n"});
  }
  {
    auto b = OldFormatFile(one);
    PutWord(b, registry::kOldCountOffset, registry::kOldMaxEntries + 1);
    cases.push_back({"old count beyond the header", b, "(read registry header): file corrupt\n"});
  }
  {
    auto b = current(one);
    PutWord(b, registry::kEntriesOffset, kHeaderSize - 1);
    cases.push_back({"record inside the header", b, "(registry entry offset): file corrupt\n"});
  }
  {
    auto b = current(one);
    // As a 32-bit signed offset this is the lowest negative value, so it must be caught before any
    // seek.
    PutWord(b, registry::kEntriesOffset, 0x80000000);
    cases.push_back({"negative record offset", b, "(registry entry offset): file corrupt\n"});
  }
  {
    auto b = OldFormatFile(one);
    // The lower limit for record offsets depends on the format: old files allow records from
    // kOldHeaderSize on, current ones only from kHeaderSize.
    PutWord(b, registry::kEntriesOffset, kOldHeaderSize - 1);
    cases.push_back({"old record inside the header", b, "(registry entry offset): file corrupt\n"});
  }
  {
    auto b = current(one);
    b.resize(b.size() - 1);
    cases.push_back({"record cut short", b, "(read registry entry): file corrupt\n"});
  }
  {
    auto b = current(one);
    // The largest positive 32-bit offset passes the checks for sign and header, so the damage
    // shows only when the read finds no data there.
    PutWord(b, registry::kEntriesOffset, 0x7FFFFFFF);
    cases.push_back({"record past the end", b, "(read registry entry): file corrupt\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir(), c.bytes);
    // The lookup ends its process on such a file, which would take the test program with it. If it
    // returned instead, RunInChild would report status 0 and the check for 1 would fail.
    ChildResult child = RunInChild([] { valid_instance_directory("/opt/q1"); });
    EXPECT_TRUE(child.ExitedWith(1)) << child.status;
    EXPECT_EQ(child.err, c.message);
  }
}

// The failures of the read and write operations that need no damaged file.
TEST_F(RegistryTest, SystemFailuresEndTheProcess) {
  ASSERT_TRUE(WriteRegistry(dir(), {At("q1", "/opt/q1")}));
  auto read_only = [&] {
    regfd = open(file().c_str(), O_RDONLY);
    oldregfmt = 0;
  };
  // A pipe cannot be repositioned, so the first lseek fails with ESPIPE, "Illegal seek". These
  // helpers run inside the child, so the parent's regfd and oldregfmt stay as they were.
  auto pipe_end = [] {
    int fds[2];
    if (pipe(fds) == 0) regfd = fds[0];
    oldregfmt = 0;
  };
  // Files may grow only to `limit` bytes; writing further stops short.
  auto file_limit = [&](rlim_t limit) {
    // Without this the signal would kill the child at the limit; ignored, it lets write return a
    // short count or an error. The limit holds for the child's captured standard error as well, so
    // it must stay above the length of the message.
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    regfd = regopenexc(dir().c_str());
    ftruncate(regfd, 0);
  };
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* message;
  };
  // The wording shows which failure was seen: a failed system call adds the system's error text.
  // Short writes set no error, and the two writers report them differently: the header writer
  // prints its label alone, the record writer adds "file corrupt".
  const Case cases[] = {
      {"header seek", [&] { pipe_end(), ReadRegHeader(0); },
       "(seek registry header): Illegal seek\n"},
      {"record seek", [&] { pipe_end(), ReadCfgRecord(kHeaderSize, 0); },
       "(seek registry entry): Illegal seek\n"},
      {"record read",
       [&] {
         // A directory opens for reading, but read on it fails with EISDIR. The record reader
         // passes that text on, while the header reader in the next case calls the same failure a
         // corrupt file.
         regfd = open(dir().c_str(), O_RDONLY | O_DIRECTORY);
         ReadCfgRecord(kHeaderSize, 1);
       },
       "(read registry entry): Is a directory\n"},
      {"header read",
       [&] { regfd = open(dir().c_str(), O_RDONLY | O_DIRECTORY), ReadRegHeader(1); },
       "(read registry header): file corrupt\n"},
      {"record offset on write", [&] { read_only(), WriteCfgRecord(kHeaderSize - 1); },
       "(registry entry offset): file corrupt\n"},
      {"header write", [&] { read_only(), WriteRegHeader(); },
       "(write registry header): Bad file descriptor\n"},
      {"record write", [&] { read_only(), WriteCfgRecord(kHeaderSize); },
       "(write registry entry): Bad file descriptor\n"},
      {"header write cut short", [&] { file_limit(1000), WriteRegHeader(); },
       "(write registry header)\n"},
      {"record write cut short", [&] { file_limit(kHeaderSize + 10), WriteCfgRecord(kHeaderSize); },
       "(write registry entry): file corrupt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult child = RunInChild(c.body);
    EXPECT_TRUE(child.ExitedWith(1)) << child.status;
    EXPECT_EQ(child.err, c.message);
  }
}

TEST_F(RegistryTest, WritersAndReaders) {
  ASSERT_TRUE(WriteRegistry(dir(), {At("zeta", "/opt/z"), At("alpha", "/opt/a")}));
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // A new file carries the set-group-ID bit without group execute, the same mark that regopenexc
  // leaves in the Locks test.
  EXPECT_EQ(st.st_mode & 07777, 02644u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kHeaderSize + 2 * kRecordSize);
  EXPECT_EQ(regcreate(dir().c_str()), -1);  // exists already

  regfd = regopenshr(dir().c_str());
  ASSERT_GE(regfd, 0);
  ReadRegHeader(1);
  EXPECT_EQ(oldregfmt, 0);
  int index = -1;
  // Entries are sorted; zeta's record was written first.
  ASSERT_EQ(regsearch(hdr, 4, "zeta", &index), 1);
  EXPECT_EQ(index, 1);
  int32_t offset = 0;
  // Entry 1 is zeta, yet its offset is that of slot 0: sorting moves entries, not records.
  ASSERT_TRUE(registry::EntryRecordOffset({hdr, sizeof hdr}, false, 1, &offset));
  EXPECT_EQ(offset, registry::RecordOffset(0));
  ASSERT_EQ(ReadCfgRecord(offset, 1), 0);
  auto item = registry::FirstDirectoryItem({reg, sizeof reg});
  ASSERT_TRUE(item);
  EXPECT_EQ(std::string(item->begin(), item->end()), "/opt/z");
  regclose(regfd);

  // The writers refuse what does not fit.
  registry::InitHeader();
  // 31 bytes is the longest name accepted. The second call offers a name of allowed length, so it
  // fails as a duplicate; the third fails on length.
  EXPECT_TRUE(registry::AddEntry(std::string(31, 'n'), registry::RecordOffset(0)));
  EXPECT_FALSE(registry::AddEntry(std::string(31, 'n'), registry::RecordOffset(1)));
  EXPECT_FALSE(registry::AddEntry(std::string(32, 'n'), registry::RecordOffset(1)));
  registry::InitRecord();
  // Each item costs two bytes more than its data: three times 257 is 771, and the next one adds
  // 248, for 1,019 bytes of items.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry::AddItem(7, std::string(255, 'x')));
  EXPECT_TRUE(registry::AddItem(1, std::string(246, 'y')));  // 1,023 bytes used
  EXPECT_FALSE(registry::AddItem(1, ""));                    // no room for the end mark
}

TEST_F(RegistryTest, Locks) {
  ASSERT_TRUE(WriteRegistry(dir(), {At("q1", "/opt/q1")}));
  struct Case {
    const char* what;
    mode_t mode_before;
    int (*open)(const char*);
    short lock;
    mode_t mode_after;
  };
  // Only the exclusive open changes the mode, and only while group execute is clear: 0644 becomes
  // 02644, but 0654 stays, because with group execute the bit would mean running under the file's
  // group.
  const Case cases[] = {
      {"shared", 0644, regopenshr, F_RDLCK, 0644},
      {"exclusive marks the file", 0644, regopenexc, F_WRLCK, 02644},
      {"exclusive, group-execute set", 0654, regopenexc, F_WRLCK, 0654},
      {"exclusive, already marked", 02644, regopenexc, F_WRLCK, 02644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(file().c_str(), c.mode_before), 0);
    int fd = c.open(dir().c_str());
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    // Another process sees the lock.
    std::string path = file();
    // A process never conflicts with its own fcntl locks and a forked child does not inherit them,
    // so the probe has to run in a child. The parent must not open and close the file itself
    // meanwhile, since closing any descriptor of it drops the parent's locks.
    ChildResult child = RunInChild([&] {
      int other = open(path.c_str(), O_RDWR);
      struct flock probe = {};
      // A write lock conflicts with shared and exclusive locks alike, so F_GETLK reports either
      // one, with its type and the holder's process ID.
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      fcntl(other, F_GETLK, &probe);
      // A failed probe leaves l_type at F_WRLCK, which alone would pass for an exclusive lock;
      // comparing the process ID turns that into status 3.
      _exit(probe.l_type == c.lock && probe.l_pid == getppid() ? 0 : 3);
    });
    EXPECT_TRUE(child.ExitedWith(0));
    regclose(fd);
    child = RunInChild([&] {
      int other = open(path.c_str(), O_RDWR);
      struct flock probe = {};
      probe.l_type = F_WRLCK;
      fcntl(other, F_GETLK, &probe);
      // F_GETLK sets F_UNLCK only when nothing stands in the way, so a failed probe does not count
      // as a released lock.
      _exit(probe.l_type == F_UNLCK ? 0 : 3);
    });
    EXPECT_TRUE(child.ExitedWith(0)) << "lock released";
  }
  // A missing file is never created by the opens without O_CREAT.
  std::filesystem::remove(file());
  EXPECT_EQ(regopenexc(dir().c_str()), -1);
  EXPECT_EQ(regopenshr(dir().c_str()), -1);
  EXPECT_LT(regopennot(dir().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(RegistryNames, Search) {
  // Entries written by hand, so that the writer's use of regsearch does not
  // hide a fault in it.
  auto header = [](const std::vector<std::string>& names, uint32_t count) {
    std::vector<unsigned char> h(kHeaderSize, 0);
    for (size_t i = 0; i < names.size(); ++i) {
      unsigned char* e = h.data() + registry::kEntriesOffset + registry::kEntrySize * i;
      // The name's length is at byte 4 of an entry and the name follows at byte 5. The first four
      // bytes, the record offset, stay zero because the search does not need them.
      e[4] = static_cast<unsigned char>(names[i].size());
      std::memcpy(e + 5, names[i].data(), names[i].size());
    }
    std::memcpy(h.data() + registry::kCountOffset, &count, 4);
    return h;
  };
  auto abba = header({"AB", "B", "BA"}, 3);
  struct Case {
    std::string name;
    int found;
    int index;
  };
  // On a miss the index is where the name would be inserted: "ABC" sorts behind "AB" and gives 1,
  // "BB" comes after "BA" and gives 3. Bytes compare as unsigned, so "\xE9" sorts last and not
  // before "A".
  const Case cases[] = {
      {"B", 1, 1}, {"BB", 0, 3},  {"A", 0, 0}, {"AB", 1, 0},   {"BA", 1, 2},
      {"", 0, 0},  {"ABC", 0, 1}, {"b", 0, 3}, {"\xE9", 0, 3}, {"AA", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int index = -1;
    EXPECT_EQ(regsearch(abba.data(), static_cast<int>(c.name.size()), c.name.data(), &index),
              c.found);
    EXPECT_EQ(index, c.index);
  }
  int index = -1;
  EXPECT_EQ(regsearch(header({}, 0).data(), 1, "A", &index), 0);
  EXPECT_EQ(index, 0);
  // A count beyond the header searches only the entries that fit.
  EXPECT_EQ(regsearch(header({}, 0xFFFFFFFF).data(), 1, "\xFF", &index), 0);
  EXPECT_EQ(index, static_cast<int>(registry::kMaxEntries));
}

// Only ASCII letters and digits pass, and the empty name does too. The length argument rules, so
// the NUL inside "a\0b" is checked like any other byte.
TEST(RegistryNames, ValidNames) {
  struct Case {
    std::string name;
    int expected;
  };
  const Case cases[] = {
      {"", 1},      {"inst1", 1}, {"AZaz09", 1},    {"in st", 0},
      {"in-st", 0}, {"in_st", 0}, {"\xE9t\xE9", 0}, {std::string("a\0b", 3), 0},
      {"a/", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validcnf(c.name.data(), static_cast<int>(c.name.size())), c.expected) << c.name;
  }
}

TEST(RegistryNames, BadNameMessage) {
  struct Case {
    std::string name;
    const char* shown;
  };
  // Bytes from blank to '~' appear as they are, others as a backslash and three octal digits: 0xE9
  // is 233, octal 351. A quote in the name is not escaped.
  const Case cases[] = {
      {"A\xE9", "A\\351"},
      {"", ""},
      {std::string(" ~\x1f\x7f\0\xff", 6), " ~\\037\\177\\000\\377"},
      {"it's", "it's"},
  };
  for (const Case& c : cases) {
    ChildResult child =
        RunInChild([&] { print_bad_cnf_name(c.name.data(), static_cast<int>(c.name.size())); });
    EXPECT_EQ(child.err, std::string(": invalid instance name '") + c.shown + "'\n");
  }
}

// The size is the room in the destination, end mark included, and the result is the length without
// it: size 4 leaves "ins" and returns 3. Copying stops at the end of the source, so a size of 100
// is harmless for these 16-byte buffers. Only ASCII letters change; bytes such as 0xC9 are copied
// as they are.
TEST(RegistryNames, CaseConversion) {
  struct Case {
    const char* source;
    int size;
    const char* lower;
    const char* upper;
    int result;
  };
  const Case cases[] = {
      {"inst1", 4, "ins", "INS", 3},
      {"Inst1", 6, "inst1", "INST1", 5},
      {"Inst1", 100, "inst1", "INST1", 5},
      {"Inst1", 1, "", "", 0},
      {"Inst1", 0, nullptr, nullptr, 0},
      {"", 10, "", "", 0},
      {"\xC9t\xE9-Z", 10, "\xC9t\xE9-z", "\xC9T\xE9-Z", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.size);
    char lower[16], upper[16];
    std::memset(lower, '#', sizeof lower);
    std::memset(upper, '#', sizeof upper);
    EXPECT_EQ(cvtlower(c.source, lower, c.size), c.result);
    EXPECT_EQ(cvtupper(c.source, upper, c.size), c.result);
    if (c.lower != nullptr) {
      EXPECT_STREQ(lower, c.lower);
      EXPECT_STREQ(upper, c.upper);
    } else {
      EXPECT_EQ(lower[0], '#');  // a size of 0 leaves the destination alone
    }
  }
}

}  // namespace
}  // namespace registry_test
