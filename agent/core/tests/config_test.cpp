// The configuration file format and the file names taken from the
// environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "Configurable.h"
#include "Exception.h"
#include "process_tree.h"

namespace {

// A configuration file with the given content in a directory of its own.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& content) : path_(dir_ / "zanagent.conf") {
    zan_test::WriteFile(path_, content);
  }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_ because members are built in declaration order and path_ is made from
  // dir_. With the two swapped, the constructor would use a directory object that does not exist
  // yet.
  zan_test::TempDir dir_;
  std::string path_;
};

// Derives from FilePropertyMap to reach map_, so that a test can tell an empty map from one that
// merely lacks the key it asks for.
class Map : public FilePropertyMap {
 public:
  using FilePropertyMap::FilePropertyMap;
  size_t size() const { return map_.size(); }
};

// One row of the table below: a whole file's content, one key to look up, and what that key should
// give. The name appears in the failure message.
struct LineCase {
  const char* name;
  std::string content;
  std::string key;
  std::optional<std::string> value;  // nothing: the key is not set
};

TEST(ConfigurationFile, LinesAreSplitAtTheFirstEqualsAndNothingIsTrimmed) {
  const LineCase cases[] = {
      {"two characters are ignored", "a=\n", "a", std::nullopt},
      {"three characters set an empty value", "ab=\n", "ab", ""},
      {"short line without equals is ignored", "xy\nok=1\n", "ok", "1"},
      {"single character line is ignored", "x\n", "x", std::nullopt},
      {"hash as first character is a comment", "#k=v\n", "#k", std::nullopt},
      {"comment needs no equals", "# plain words\nok=1\n", "ok", "1"},
      {"hash after a blank is a key", " #k=v\n", " #k", "v"},
      {"first equals splits", "url=http:a=b\n", "url", "http:a=b"},
      {"blanks stay in the key", "debug = true\n", "debug", std::nullopt},
      {"blanks stay in both parts", "debug = true\n", "debug ", " true"},
      {"carriage return stays in the value", "debug=true\r\n", "debug", "true\r"},
      {"last duplicate wins", "port=1\nport=2\n", "port", "2"},
      {"last line without line feed", "a=1\nlast=line", "last", "line"},
      {"empty key", "=value\n", "", "value"},
      {"keys are case-sensitive", "Debug=true\n", "debug", std::nullopt},
      {"empty file", "", "anything", std::nullopt},
  };
  for (const LineCase& c : cases) {
    ConfigFile file(c.content);
    Map map(file.path());
    // Presence is checked before the value because the next line expects "" both for an absent key
    // and for an empty value. "a=" must leave "a" unset while "ab=" must set "ab" to "", and this
    // line alone tells them apart.
    ASSERT_EQ(map.contains(c.key), c.value.has_value()) << c.name;
    EXPECT_EQ(map[c.key], c.value.value_or("")) << c.name;
  }
}

// Blanks count towards the length: " b " is three characters and fails, whereas "xy" in the table
// above is skipped. The bad line is tried alone, between good lines, and last without a line feed.
TEST(ConfigurationFile, LineOfThreeCharactersWithoutEqualsIsASyntaxError) {
  for (const char* content : {"abc\n", "a=1\n b \nc=2\n", "ok=1\nno equals here"}) {
    ConfigFile file(content);
    try {
      Map map(file.path());
      // Reached when the constructor accepts the bad content. An exception of another type passes
      // the handler below and fails the test through the framework.
      ADD_FAILURE() << "no error for " << content;
    } catch (const ExceptionFrom<FilePropertyMap>& e) {
      EXPECT_STREQ(e.what(), "Syntax error in configuration property file.");
    }
  }
}

// Tries an empty name, a missing file and a directory. None may throw, unlike a file that can be
// read but holds a malformed line.
TEST(ConfigurationFile, UnreadableFileLeavesTheMapEmpty) {
  for (const char* name : {"", "/nonexistent/zanagent.conf", "/tmp"}) {
    Map map(name);
    EXPECT_EQ(map.size(), 0u) << name;
  }
}

// The configuration is loaded once per process, so every case runs in a
// child of its own.
TEST(Configurable, ReadsTheFileNamedByTheEnvironmentOnce) {
  ConfigFile file("debug=true\nempty=\n");
  // Expectations that fail in the child would not reach the parent, so the result travels as the
  // exit code. The temporary ofstream is destroyed at the end of its statement, so "debug=false"
  // is on disk before `later` is built; `later` still seeing "true" shows that the file was not
  // read again.
  EXPECT_EXIT(
      {
        setenv("ZAN_AGENT_CONFIG_FILE", file.path().c_str(), 1);
        Configurable first;
        std::ofstream(file.path(), std::ios::trunc) << "debug=false\n";
        Configurable later;
        bool ok = first.GetParameter("debug", "x") == "true" &&
                  later.GetParameter("debug", "x") == "true" &&
                  later.GetParameter("empty", "default") == "" &&
                  later.GetParameter("missing", "default") == "default";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A variable set to "" differs from an unset one: the name stays empty instead of becoming the
// /etc path, so "debug" falls back to the caller's "false".
TEST(Configurable, EmptyEnvironmentNameMeansDefaults) {
  EXPECT_EXIT(
      {
        setenv("ZAN_AGENT_CONFIG_FILE", "", 1);
        Configurable config;
        std::exit(GetConfigurationFileName() == "" &&
                          config.GetParameter("debug", "false") == "false"
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Configurable, FailedLoadIsRetriedByTheNextConfigurable) {
  // "bad line" has eight characters and no equals sign, so the first load throws.
  ConfigFile file("bad line\n");
  EXPECT_EXIT(
      {
        setenv("ZAN_AGENT_CONFIG_FILE", file.path().c_str(), 1);
        try {
          Configurable config;
          // Code 2 means that the bad file was accepted; code 1, further down, means that the
          // second load did not pick up the corrected file.
          std::exit(2);
        } catch (const ExceptionFrom<FilePropertyMap>&) {
        }
        std::ofstream(file.path(), std::ios::trunc) << "debug=true\n";
        Configurable config;
        std::exit(config.GetParameter("debug", "false") == "true" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Both variables are cleared first, since the child inherits the environment of whoever runs the
// tests. The console name must stay the same after the overrides.
TEST(FileNames, DefaultsAndEnvironmentOverrides) {
  EXPECT_EXIT(
      {
        unsetenv("ZAN_AGENT_CONFIG_FILE");
        unsetenv("ZAN_AGENT_STATUS_FILE");
        bool defaults = GetConfigurationFileName() == "/etc/zanagent/zanagent.conf" &&
                        GetDefaultStatusFileName() == "/var/run/zanagent.status" &&
                        GetDefaultConsoleFileName() == "/var/log/zanagent_console.log";
        setenv("ZAN_AGENT_CONFIG_FILE", "/a/b.conf", 1);
        setenv("ZAN_AGENT_STATUS_FILE", "/c/d.status", 1);
        bool overridden = GetConfigurationFileName() == "/a/b.conf" &&
                          GetDefaultStatusFileName() == "/c/d.status" &&
                          GetDefaultConsoleFileName() == "/var/log/zanagent_console.log";
        std::exit(defaults && overridden ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Tests both sides of the limit: a name of exactly kMaxPathLength characters is returned whole,
// and one character more is refused.
TEST(FileNames, NamesLongerThanAPathAreRefused) {
  EXPECT_EXIT(
      {
        std::string longest(kMaxPathLength, 'x');
        setenv("ZAN_AGENT_STATUS_FILE", longest.c_str(), 1);
        bool accepted = GetDefaultStatusFileName() == longest;
        setenv("ZAN_AGENT_CONFIG_FILE", (longest + "x").c_str(), 1);
        try {
          Configurable config;
        } catch (const ExceptionFrom<Configurable>& e) {
          // The result of the earlier status-name check is folded in here, so code 0 needs both
          // halves to hold. Code 2 below means that nothing was thrown.
          std::exit(accepted && std::string(e.what()) ==
                                    "The file name in ZAN_AGENT_CONFIG_FILE is too long."
                        ? 0
                        : 1);
        }
        std::exit(2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
