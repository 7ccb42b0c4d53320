// The instance database over the real component runtime stand-in, with the
// host described by a catalog file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <type_traits>

#include "ServerDatabaseFromLocalInfoService.h"

namespace {

using Attributes = ServerEntry::Attributes;

// Checked at compile time, because a new base class would change which handlers run without
// breaking any call.
static_assert(!std::is_base_of_v<std::exception, ServerException>,
              "handlers of standard exceptions must let ServerException pass");

// Gives each test a fresh directory and points the runtime at a catalog path inside it. The file
// does not exist until Catalog is called, so a test writes it before it builds a database.
class ServerDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/server_database_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/catalog";
    setenv("QUARNCOM_CATALOG", path_.c_str(), 1);
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only an empty directory. A test may already have
    // unlinked it; the failed call is then ignored.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // database reads it. Earlier content is replaced.
  void Catalog(const std::string& text) { std::ofstream(path_) << text; }

  // The message of the ServerException that building a database throws.
  std::string BuildFailure() {
    try {
      ServerDatabaseFromLocalInfoService database;
    } catch (const ServerException& e) {
      return e.message();
    }
    // A marker that differs from the expected messages, so a build that succeeds fails the
    // comparison.
    return "(no exception)";
  }

  std::string dir_, path_;
};

TEST_F(ServerDatabaseTest, NoInstances) {
  Catalog("");
  ServerDatabaseFromLocalInfoService database;
  EXPECT_EQ(database.size(), 0u);
  try {
    database[0];
    ADD_FAILURE() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.message(), "Server index out of bounds.");
  }
}

TEST_F(ServerDatabaseTest, EntriesInServiceOrderWithNameAndPortDefaults) {
  Catalog(
      "[instance]\nname = TEST\nport = 888\n"
      "[instance]\ndirectory = /opt/q\nversion = 2015.2\n"
      "[instance]\nname = THIRD\n");
  // Taken before the build, so that LastUpdated can be bracketed between two clock readings.
  time_t before = time(nullptr);
  ServerDatabaseFromLocalInfoService database;
  ASSERT_EQ(database.size(), 3u);

  const ServerEntry& test = database[0];
  EXPECT_EQ(test.name(), "TEST");
  EXPECT_EQ(test.port(), 888);
  EXPECT_EQ(test.GenerateTXTRecordMap(), (Attributes{{"name", "TEST"}, {"port", "888"}}));
  EXPECT_EQ(test.get_attribute("directory", "none"), "none");

  const ServerEntry& unnamed = database[1];
  EXPECT_EQ(unnamed.name(), "unknown");
  EXPECT_EQ(unnamed.port(), 1972);
  // get_attributes returns only what the catalog gave, while the TXT map also fills in the default
  // name. The default port appears in neither.
  EXPECT_EQ(unnamed.get_attributes(), (Attributes{{"directory", "/opt/q"}, {"version", "2015.2"}}));
  EXPECT_EQ(unnamed.GenerateTXTRecordMap(),
            (Attributes{{"directory", "/opt/q"}, {"name", "unknown"}, {"version", "2015.2"}}));

  EXPECT_EQ(database[2].name(), "THIRD");
  EXPECT_THROW(database[3], ServerException);
  time_t now = database.LastUpdated();
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

// Reading stops at the first character that is not a digit, so a leading sign or blank gives 0.
// Values too large for an int end at 2147483647, and 70000 is not cut to 16 bits here, unlike in
// the advertised record.
TEST_F(ServerDatabaseTest, PortReadsItsLeadingDigits) {
  const std::pair<const char*, int> cases[] = {
      {"abc", 0},    {"", 0},      {"-5", 0},        {" 888", 0},
      {"888x", 888}, {"0042", 42}, {"70000", 70000}, {"99999999999999", 2147483647},
  };
  std::string text;
  for (const auto& [port, expected] : cases)
    text += "[instance]\nport = " + std::string(port) + "\n";
  // A blank at the start has to be escaped in the catalog.
  text.replace(text.find("port =  888"), 11, "port = \\u0020888");
  Catalog(text);
  ServerDatabaseFromLocalInfoService database;
  // Fatal on a mismatch, because the loop below uses the database index to read cases.
  ASSERT_EQ(database.size(), std::size(cases));
  for (size_t i = 0; i < database.size(); ++i)
    EXPECT_EQ(database[i].port(), cases[i].second) << "port " << cases[i].first;
}

TEST_F(ServerDatabaseTest, SixteenBitStringsKeepTheirLowByteAndEndAtTheFirstNul) {
  Catalog(
      "[instance]\n"
      "name = caf\\u00E9\n"
      "city = \\u4E2Dx\n"
      "dir = /opt/a\\u0000/junk\n"
      "k\\u4E00tail = cut at a unit whose low byte is 0\n"
      "k = replaced\n");
  ServerDatabaseFromLocalInfoService database;
  ASSERT_EQ(database.size(), 1u);
  EXPECT_EQ(
      database[0].get_attributes(),
      (Attributes{{"city", "\x2Dx"}, {"dir", "/opt/a"}, {"k", "replaced"}, {"name", "caf\xE9"}}));
}

TEST_F(ServerDatabaseTest, FailingServiceThrowsComFailed) {
  const char* const catalogs[] = {
      "instance_service = fail\n[instance]\nname = A\n",
      // Fails after one entry was built: that entry is freed.
      "instance_service = fail-after 1\n[instance]\nname = A\n[instance]\nname = B\n",
      "[instance]\nname A\n",  // a malformed catalog
  };
  for (const char* text : catalogs) {
    Catalog(text);
    EXPECT_EQ(BuildFailure(), "COM Failed") << text;
  }
  // A missing file is a failure, whereas an empty one is a valid catalog with no instances.
  unlink(path_.c_str());
  EXPECT_EQ(BuildFailure(), "COM Failed");
}

TEST(ToStringTest, NarrowsEveryUnit) {
  utlAutoBSTR empty;
  EXPECT_EQ(ToString(empty), "");
  // Unlike the attributes above, the result is not cut at a zero byte: U+0100 narrows to 0 and
  // still counts, hence the explicit length 4 in the expected string.
  utlAutoBSTR text(COM_SysAllocString(u"a\u00E9\u4E2D\u0100"));
  EXPECT_EQ(ToString(text), std::string("a\xE9\x2D\0", 4));
}

}  // namespace
