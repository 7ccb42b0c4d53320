/*
 * Tests the wrapper that feeds the request-head parser from a buffer of limited size. A small
 * helper appends an input piece by piece until the progress is no longer incomplete, and the tests
 * run the same inputs with several piece sizes, because the answer must not depend on how the
 * bytes arrive. They check the text given at construction, the size limit on both sides, and the
 * empty buffer.
 */
#include "HttpParserWrapper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Progress = HttpParserWrapper::Progress;

// Feeds `input` in pieces of `piece` bytes and returns the final progress.
Progress feed(HttpParserWrapper& wrapper, const std::string& input, size_t piece) {
  // Also the result for an empty input, for which Append is not called. `piece` must not be 0, or
  // the loop would not advance.
  Progress progress = Progress::kIncomplete;
  for (size_t at = 0; at < input.size() && progress == Progress::kIncomplete; at += piece) {
    progress = wrapper.Append(std::string_view(input).substr(at, piece));
  }
  return progress;
}

TEST(HttpParserWrapper, ParsesTheStartTextWithThePieces) {
  for (size_t piece : {1u, 3u, 1024u}) {
    HttpParserWrapper wrapper("GET ", 4096);
    std::string uri;
    wrapper.parser().data = &uri;
    // The text is copied at once, since `at` points into the buffer being parsed.
    wrapper.parser().on_uri = [](void* d, const char* at, size_t n) {
      static_cast<std::string*>(d)->assign(at, n);
    };
    EXPECT_EQ(feed(wrapper, "/status HTTP/1.1\r\nHost: x\r\n\r\n", piece), Progress::kComplete);
    EXPECT_EQ(uri, "/status") << "pieces of " << piece;
    // Nothing is taken after the head has ended.
    const std::string kept = wrapper.buffer();
    EXPECT_EQ(wrapper.Append("more"), Progress::kComplete);
    EXPECT_EQ(wrapper.buffer(), kept);
  }
}

struct LimitCase {
  const char* name;
  std::string rest;  // what follows "GET "
  Progress expected;
};

// The limit is 40 bytes; "GET " and the request line take 16 of them.
constexpr size_t kLimit = 40;
// Must stay above kLimitCases, which is built from it at start-up in order of definition.
const std::string kLine = "/ HTTP/1.1\r\n";  // 12 bytes after "GET "

// The first row is 16 + 3 + 17 + 4 = 40 bytes. In the last, the second CR is byte 41, so the limit
// decides before that byte can be refused.
const LimitCase kLimitCases[] = {
    {"head exactly at the limit", kLine + "X: " + std::string(17, 'a') + "\r\n\r\n",
     Progress::kComplete},
    {"head one byte over the limit", kLine + "X: " + std::string(18, 'a') + "\r\n\r\n",
     Progress::kTooLarge},
    {"bytes after a head within the limit", kLine + "\r\n" + std::string(100, 'b'),
     Progress::kComplete},
    {"refused byte within the limit", "/ HTTP/1.1\n" + std::string(100, 'c'), Progress::kMalformed},
    {"refused byte just past the limit", kLine + "X: " + std::string(20, 'a') + "\r\r",
     Progress::kTooLarge},
};

TEST(HttpParserWrapper, HeadsAreBoundedWhateverThePieces) {
  for (const LimitCase& c : kLimitCases) {
    // With pieces of 7, the sixth piece crosses the limit, which lies 36 bytes after "GET ".
    for (size_t piece : {1u, 7u, 1024u}) {
      HttpParserWrapper wrapper("GET ", kLimit);
      EXPECT_EQ(feed(wrapper, c.rest, piece), c.expected) << c.name << ", pieces of " << piece;
      EXPECT_LE(wrapper.buffer().size(), kLimit) << c.name;
      EXPECT_EQ(wrapper.progress(), c.expected) << c.name;
    }
  }
}

TEST(HttpParserWrapper, NothingToParseYet) {
  HttpParserWrapper wrapper("", 10);
  // The parser aborts on an empty buffer, so this call must not reach it.
  EXPECT_EQ(wrapper.Append(""), Progress::kIncomplete);
  EXPECT_EQ(wrapper.Append("G"), Progress::kIncomplete);
  EXPECT_EQ(wrapper.buffer(), "G");
}

TEST(HttpParserWrapper, LimitMustLeaveRoomAfterTheStart) {
  // The limit equals the four bytes of the start text.
  EXPECT_THROW(HttpParserWrapper("GET ", 4), std::invalid_argument);
}

}  // namespace
