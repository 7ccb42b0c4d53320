// The advertiser's pure parts: the refresh interval, the record built from
// an instance, and the plug-in loader's failures. The refresh cycle itself
// is tested on the real program (tests/discovery).
#include "Advertiser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ExternalLibrary.h"
#include "ServerDatabase.h"
#include "TimedAdvertiser.h"

namespace {

// Text that is rejected yields the default of 10000: an empty string, a value below 500, or a
// first character that is neither a digit nor a plus sign, so " 900" fails while "+900" passes.
// Text behind the digits is ignored ("750ms" gives 750). The upper bound is the last value whose
// thousandfold fits in 32 unsigned bits: 4294967 passes, 4294968 does not.
TEST(RefreshInterval, TakesValuesFromHalfASecondToAboutSeventyOneMinutes) {
  const struct {
    const char* configured;
    int interval_ms;
  } cases[] = {
      {"", 10000},        {"0", 10000},          {"499", 10000},
      {"abc", 10000},     {"-600", 10000},       {"-0", 10000},
      {"500", 500},       {"501", 501},          {"750ms", 750},
      {"+900", 900},      {" 900", 10000},       {"4294967", 4294967},
      {"4294968", 10000}, {"2147483648", 10000}, {"99999999999999999999", 10000},
  };
  for (const auto& c : cases) {
    // The quotes make an empty or blank-led input visible in a failure message.
    EXPECT_EQ(RefreshIntervalMs(c.configured), c.interval_ms) << '"' << c.configured << '"';
  }
}

// Serves attributes from a plain map, so that a record can be built without a database. It holds
// no defaults of its own: the "unknown" and 1972 expected for an empty map come from outside this
// class.
class FixedEntry : public ServerEntry {
 public:
  explicit FixedEntry(Attributes attributes) : attributes_(std::move(attributes)) {}
  std::string get_attribute(const std::string& key,
                            const std::string& default_value) const override {
    auto found = attributes_.find(key);
    return found == attributes_.end() ? default_value : found->second;
  }
  Attributes get_attributes() const override { return attributes_; }

 private:
  Attributes attributes_;
};

TEST(MakeAdvertisement, CarriesNameTypeLowPortBitsAndEveryAttribute) {
  using Map = std::map<std::string, std::string>;
  // The port keeps its low 16 bits (70000 becomes 4464, 65536 becomes 0), while the TXT record
  // keeps the configured text. A missing name is added to the TXT record as "unknown"; a missing
  // port is not added.
  const struct {
    Map attributes;
    std::string name;
    unsigned port;
    Map txt;
  } cases[] = {
      {{{"name", "TEST"}, {"port", "888"}}, "TEST", 888, {{"name", "TEST"}, {"port", "888"}}},
      {{{"name", "big"}, {"port", "70000"}},
       "big",
       70000 - 65536,
       {{"name", "big"}, {"port", "70000"}}},
      {{{"name", "top"}, {"port", "65535"}}, "top", 65535, {{"name", "top"}, {"port", "65535"}}},
      {{{"name", "wrap"}, {"port", "65536"}}, "wrap", 0, {{"name", "wrap"}, {"port", "65536"}}},
      {{}, "unknown", 1972, {{"name", "unknown"}}},
      {{{"name", "x y"}, {"port", "abc"}, {"directory", "/opt/q"}, {"a=b", "\xE9"}},
       "x y",
       0,
       {{"name", "x y"}, {"port", "abc"}, {"directory", "/opt/q"}, {"a=b", "\xE9"}}},
  };
  for (const auto& c : cases) {
    Advertisement record = MakeAdvertisement(FixedEntry(c.attributes));
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.serviceType, "_zani._tcp");
    EXPECT_EQ(record.port, c.port) << c.name;
    EXPECT_EQ(record.txtRecord, c.txt) << c.name;
  }
}

TEST(ExternalLibrary, NamesWhatIsMissing) {
  try {
    ExternalLibrary library("libzan-no-such-plugin.so");
    FAIL() << "loaded a library that does not exist";
  } catch (const ExceptionFrom<ExternalLibrary>& e) {
    EXPECT_STREQ(e.what(), "Couldn't load library");
  }

  ExternalLibrary libc("libc.so.6");
  // Starts as null so that the assertion below proves GetFunction stored an address.
  int (*get_pid)() = nullptr;
  libc.GetFunction("getpid", &get_pid);
  ASSERT_NE(get_pid, nullptr);
  void (*missing)() = nullptr;
  try {
    libc.GetFunction("Delist", &missing);
    FAIL() << "found a function that does not exist";
  } catch (const ExceptionFrom<ExternalLibrary>& e) {
    EXPECT_STREQ(e.what(), "Couldn't find function Delist");
  }
}

}  // namespace
