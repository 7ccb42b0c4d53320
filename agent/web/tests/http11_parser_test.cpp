/*
 * Checks the request-head parser against a table of inputs, each with the callbacks, the consumed
 * byte count and the end state it must give. Recording callbacks turn a run into a list of texts,
 * and a helper feeds the input as a growing buffer, so each row can be run whole, split in two at
 * each position, and byte by byte, with the same outcome expected. Separate tests cover what the
 * table cannot show: where empty elements point, null callbacks, what initialisation resets, and
 * contract breaches that end the process.
 */
#include "http11_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Bytes that do not print are shown escaped, so that a failing case names
// the tab, NUL or CR it is about.
std::string printable(const char* at, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // Without the conversion a byte such as 0xff could be a negative char and would be formatted
    // as ffffffff instead of ff.
    const unsigned char c = static_cast<unsigned char>(at[i]);
    // The backslash is escaped as well, so a literal \x09 in the input cannot be mistaken for a
    // tab.
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // An escape takes four characters and the NUL, which fits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// Records every callback as "name text". The head-done callback is recorded
// as its offset in the buffer; the number of bytes after the head depends on
// how much the buffer held at that call, so it is kept apart and checked
// against the length of that call.
struct Recorder {
  // base and len describe the buffer of the current call. They must be set before each
  // http_parser_execute, because the buffer may move when it grows.
  const char* base = nullptr;
  size_t len = 0;
  std::vector<std::string> events;
  size_t after_head = 0;
  // Once set it stays set, so a single check after the last call covers every callback of the run.
  bool outside_buffer = false;

  std::string Text(const char* at, size_t length) {
    // An empty element exactly at the end of the buffer is still inside by this test.
    if (at < base || at + length > base + len) outside_buffer = true;
    return printable(at, length);
  }
  void Add(const char* name, const char* at, size_t length) {
    events.push_back(std::string(name) + " " + Text(at, length));
  }
};

Recorder& recorder(void* data) { return *static_cast<Recorder*>(data); }

// The parser keeps the address of `r`, so the recorder must stay in place for as long as the
// parser is used.
void install(http_parser& parser, Recorder& r) {
  // Needed even for a zeroed parser, whose state 0 would count as an error.
  http_parser_init(&parser);
  parser.data = &r;
  // The lambdas capture nothing, so they convert to the plain function pointers the parser stores;
  // the recorder reaches them through the context argument.
  parser.on_method = [](void* d, const char* at, size_t n) { recorder(d).Add("method", at, n); };
  parser.on_uri = [](void* d, const char* at, size_t n) { recorder(d).Add("uri", at, n); };
  parser.on_fragment = [](void* d, const char* at, size_t n) {
    recorder(d).Add("fragment", at, n);
  };
  parser.on_path = [](void* d, const char* at, size_t n) { recorder(d).Add("path", at, n); };
  parser.on_query = [](void* d, const char* at, size_t n) { recorder(d).Add("query", at, n); };
  parser.on_version = [](void* d, const char* at, size_t n) { recorder(d).Add("version", at, n); };
  parser.on_field = [](void* d, const char* f, size_t fn, const char* v, size_t vn) {
    Recorder& r = recorder(d);
    // Name and value form one entry, so an empty value shows as "field X=".
    r.events.push_back("field " + r.Text(f, fn) + "=" + r.Text(v, vn));
  };
  parser.on_head_done = [](void* d, const char* at, size_t n) {
    Recorder& r = recorder(d);
    // The reported tail must run exactly to the end of the buffer: with 18 bytes of head in a
    // buffer of 27, n has to be 9.
    if (at < r.base || at + n != r.base + r.len) r.outside_buffer = true;
    r.events.push_back("done @" + std::to_string(at - r.base));
    r.after_head = n;
  };
}

enum class End { kIncomplete, kDone, kError };

struct Outcome {
  std::vector<std::string> events;
  size_t result = 0;
  End end = End::kIncomplete;
  size_t body_start = 0;
  size_t after_head = 0;  // as reported by the last call
};

// Feeds `input` as a buffer that grows to each of `cuts` (ascending, the
// last being input.size()), resuming each call where the previous ended, as
// the calling contract wants; stops once the parser is done or in error.
Outcome parse(const std::string& input, const std::vector<size_t>& cuts) {
  http_parser parser{};
  Recorder r;
  install(parser, r);
  std::string buffer;
  size_t off = 0;
  for (size_t cut : cuts) {
    // Each round replaces the buffer with a longer prefix of the input. The storage may change
    // between calls, which the parser must survive because it keeps offsets, not pointers.
    // Counting by length also keeps NUL bytes.
    buffer.assign(input, 0, cut);
    r.base = buffer.data();
    r.len = buffer.size();
    // data() ends in a NUL at size(), as the parser demands.
    const size_t result = http_parser_execute(&parser, buffer.data(), buffer.size(), off);
    // The checks in this helper are EXPECT, not ASSERT, because a fatal assertion can only be used
    // in a function returning void.
    EXPECT_EQ(result, parser.nread);
    EXPECT_LE(off, result) << "went backwards at cut " << cut;
    off = result;
    // The contract forbids another call once the head is complete or refused, so later cuts are
    // dropped.
    if (http_parser_has_error(&parser) || http_parser_is_finished(&parser)) break;
    EXPECT_EQ(result, cut) << "an incomplete head is consumed to the end of the buffer";
  }
  EXPECT_FALSE(r.outside_buffer) << "a callback pointed outside the buffer";
  Outcome out;
  out.events = r.events;
  out.result = off;
  out.end = http_parser_has_error(&parser)     ? End::kError
            : http_parser_is_finished(&parser) ? End::kDone
                                               : End::kIncomplete;
  // The summary call must agree with the two separate queries used above.
  EXPECT_EQ(http_parser_finish(&parser), out.end == End::kError  ? -1
                                         : out.end == End::kDone ? 1
                                                                 : 0);
  out.body_start = parser.body_start;
  out.after_head = r.after_head;
  return out;
}

// `events` lists the callbacks in firing order. For a refused input it holds those that fired
// before the refused byte, so a row can expect both an error and events.
struct Case {
  const char* name;
  std::string input;
  End end;
  size_t result;  // bytes consumed: to the refused byte, or the whole head
  std::vector<std::string> events;
};

// Takes the length from the literal, so a text with a NUL inside is kept whole; converting from a
// plain char pointer would stop at the NUL.
std::string operator""_b(const char* text, size_t length) { return std::string(text, length); }

// 16 bytes, the base for the offsets in the header rows: a head with no header lines ends at 18.
const std::string kLine = "GET / HTTP/1.1\r\n";
// The path comes before the URI although both end at the same space. This and the line above must
// stay defined before kCases, which uses them while it is being initialised.
const std::vector<std::string> kLineEvents = {"method GET", "path /", "uri /", "version HTTP/1.1"};

std::vector<std::string> with_line(std::vector<std::string> more) {
  std::vector<std::string> all = kLineEvents;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Adds 17 bytes around the target, which begins at offset 4. The 10-byte target "/a;p?x=1#f" thus
// makes a head of 27 bytes.
std::string request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }

// To work out the result of a refused row, count to the first byte that cannot be accepted: in
// "/a%4g" the slash is at offset 4, the '%' at 6 and the 'g' at 8, so the result is 8. A callback
// that fires at a CR comes before the check of the next byte, so "A: b\rc" after the request line
// reports its field and is refused at 21.
const Case kCases[] = {
    // Request lines that complete.
    {"minimal", kLine + "\r\n", End::kDone, 18, with_line({"done @18"})},
    {"params query fragment",
     request("/a;p?x=1#f"),
     End::kDone,
     27,
     {"method GET", "path /a", "query x=1", "uri /a;p?x=1", "fragment f", "version HTTP/1.1",
      "done @27"}},
    {"empty query",
     request("/a?"),
     End::kDone,
     20,
     {"method GET", "path /a", "query ", "uri /a?", "version HTTP/1.1", "done @20"}},
    {"query keeps ? and ;",
     request("/a?b?c;d"),
     End::kDone,
     25,
     {"method GET", "path /a", "query b?c;d", "uri /a?b?c;d", "version HTTP/1.1", "done @25"}},
    {"params then query",
     request("/p;a;b?q"),
     End::kDone,
     25,
     {"method GET", "path /p", "query q", "uri /p;a;b?q", "version HTTP/1.1", "done @25"}},
    {"params without query",
     request("/p;a"),
     End::kDone,
     21,
     {"method GET", "path /p", "uri /p;a", "version HTTP/1.1", "done @21"}},
    {"empty fragment",
     request("/a#"),
     End::kDone,
     20,
     {"method GET", "path /a", "uri /a", "fragment ", "version HTTP/1.1", "done @20"}},
    {"query then fragment",
     request("/?#%41"),
     End::kDone,
     23,
     {"method GET", "path /", "query ", "uri /?", "fragment %41", "version HTTP/1.1", "done @23"}},
    {"absolute URI",
     request("s:/h/p?q"),
     End::kDone,
     25,
     {"method GET", "uri s:/h/p?q", "version HTTP/1.1", "done @25"}},
    {"absolute URI with empty scheme",
     request(":x;y"),
     End::kDone,
     21,
     {"method GET", "uri :x;y", "version HTTP/1.1", "done @21"}},
    {"absolute URI and fragment",
     request("a+b.c-d:%7e#x"),
     End::kDone,
     30,
     {"method GET", "uri a+b.c-d:%7e", "fragment x", "version HTTP/1.1", "done @30"}},
    {"asterisk",
     "OPTIONS * HTTP/1.1\r\n\r\n",
     End::kDone,
     22,
     {"method OPTIONS", "uri *", "version HTTP/1.1", "done @22"}},
    {"asterisk and fragment",
     request("*#z"),
     End::kDone,
     20,
     {"method GET", "uri *", "fragment z", "version HTTP/1.1", "done @20"}},
    {"percent escapes in either case",
     request("/a%2fb%C3%a9"),
     End::kDone,
     29,
     {"method GET", "path /a%2fb%C3%a9", "uri /a%2fb%C3%a9", "version HTTP/1.1", "done @29"}},
    {"bytes 128 to 255 in the target",
     request("/\x80\xff"),
     End::kDone,
     20,
     {"method GET", "path /\\x80\\xff", "uri /\\x80\\xff", "version HTTP/1.1", "done @20"}},
    {"20-character method",
     "ABCDEFGHIJKLMNOPQRST / HTTP/1.1\r\n\r\n",
     End::kDone,
     35,
     {"method ABCDEFGHIJKLMNOPQRST", "path /", "uri /", "version HTTP/1.1", "done @35"}},
    {"method characters",
     "M$-_.9 / HTTP/1.1\r\n\r\n",
     End::kDone,
     21,
     {"method M$-_.9", "path /", "uri /", "version HTTP/1.1", "done @21"}},
    {"long version numbers",
     "GET / HTTP/10.023\r\n\r\n",
     End::kDone,
     21,
     {"method GET", "path /", "uri /", "version HTTP/10.023", "done @21"}},

    // Header lines.
    {"header fields in order", kLine + "Host: a\r\nX-Y!#$%&'*+.^_`|~9:b\r\n\r\n", End::kDone, 49,
     with_line({"field Host=a", "field X-Y!#$%&'*+.^_`|~9=b", "done @49"})},
    {"value starting with a tab", kLine + "X:\tv\r\n\r\n", End::kDone, 24,
     with_line({"field X=\\x09v", "done @24"})},
    {"empty value", kLine + "X:\r\n\r\n", End::kDone, 22, with_line({"field X=", "done @22"})},
    {"only spaces after the colon", kLine + "X:   \r\n\r\n", End::kDone, 25,
     with_line({"field X=", "done @25"})},
    {"leading spaces skipped, trailing blanks kept", kLine + "X:  a b \t\r\n\r\n", End::kDone, 29,
     with_line({"field X=a b \\x09", "done @29"})},
    {"LF, NUL, controls and high bytes in a value", kLine + "X: a\nb\0c\x01\xff\r\n\r\n"_b,
     End::kDone, 30, with_line({"field X=a\\x0ab\\x00c\\x01\\xff", "done @30"})},

    // Bytes after the head are not looked at.
    {"bytes after the head", kLine + "\r\nGARBAGE\r\n", End::kDone, 18, with_line({"done @18"})},

    // Incomplete heads consume the whole buffer.
    {"incomplete after a header", kLine + "Host: x\r\n", End::kIncomplete, 25,
     with_line({"field Host=x"})},
    {"incomplete in a value", kLine + "Host: x", End::kIncomplete, 23, kLineEvents},
    {"incomplete in the method", "GE", End::kIncomplete, 2, {}},

    // Refusals: the result is the number of bytes before the refused one.
    {"lower-case method", "get / HTTP/1.1\r\n\r\n", End::kError, 0, {}},
    {"21-character method", "ABCDEFGHIJKLMNOPQRSTU / HTTP/1.1\r\n\r\n", End::kError, 20, {}},
    {"other token character in the method", "GE!T / HTTP/1.1\r\n\r\n", End::kError, 2, {}},
    {"empty line before the request", "\r\nGET / HTTP/1.1\r\n\r\n", End::kError, 0, {}},
    {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n", End::kError, 4, {"method GET"}},
    {"tab after the method", "GET\t/ HTTP/1.1\r\n\r\n", End::kError, 3, {}},
    {"two spaces after the target",
     "GET /  HTTP/1.1\r\n\r\n",
     End::kError,
     6,
     {"method GET", "path /", "uri /"}},
    {"target starting with ?", request("?x=1"), End::kError, 4, {"method GET"}},
    {"scheme without colon", request("0"), End::kError, 5, {"method GET"}},
    {"asterisk followed by more", request("*a"), End::kError, 5, {"method GET"}},
    {"percent with one hex digit", request("/a%4g"), End::kError, 8, {"method GET"}},
    {"percent at the end of the target", request("/a%"), End::kError, 7, {"method GET"}},
    {"percent in the query", request("/?%z"), End::kError, 7, {"method GET", "path /"}},
    {"percent in the fragment", request("/#%0"), End::kError, 8, {"method GET", "path /", "uri /"}},
    {"quote in the path", request("/a\"b"), End::kError, 6, {"method GET"}},
    {"angle bracket in the query", request("/?<"), End::kError, 6, {"method GET", "path /"}},
    {"control character in the params",
     request("/;\x01"),
     End::kError,
     6,
     {"method GET", "path /"}},
    {"DEL in an absolute URI", request("s:\x7f"), End::kError, 6, {"method GET"}},
    {"# in the fragment", request("/#a#"), End::kError, 7, {"method GET", "path /", "uri /"}},
    {"missing version", "GET /\r\n\r\n", End::kError, 5, {"method GET"}},
    {"lower-case version",
     "GET / http/1.1\r\n\r\n",
     End::kError,
     6,
     {"method GET", "path /", "uri /"}},
    {"version without minor",
     "GET / HTTP/1\r\n\r\n",
     End::kError,
     12,
     {"method GET", "path /", "uri /"}},
    {"version without major",
     "GET / HTTP/.1\r\n\r\n",
     End::kError,
     11,
     {"method GET", "path /", "uri /"}},
    {"bare LF after the version",
     "GET / HTTP/1.1\n\r\n",
     End::kError,
     14,
     {"method GET", "path /", "uri /"}},
    {"CR without LF after the request line", "GET / HTTP/1.1\rX", End::kError, 15, kLineEvents},
    {"space inside a header name", kLine + "X Y: z\r\n\r\n", End::kError, 17, kLineEvents},
    {"space before the colon", kLine + "Host : z\r\n\r\n", End::kError, 20, kLineEvents},
    {"header line without colon", kLine + "Host\r\n\r\n", End::kError, 20, kLineEvents},
    {"empty header name", kLine + ": z\r\n\r\n", End::kError, 16, kLineEvents},
    {"continuation line with a tab", kLine + "A: b\r\n\tc\r\n\r\n", End::kError, 22,
     with_line({"field A=b"})},
    {"continuation line with a space", kLine + "A: b\r\n c\r\n\r\n", End::kError, 22,
     with_line({"field A=b"})},
    {"CR inside a value", kLine + "A: b\rc\r\n\r\n", End::kError, 21, with_line({"field A=b"})},
    {"CR without LF at the end of the head", kLine + "\rX", End::kError, 17, kLineEvents},
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParserTable : public ::testing::TestWithParam<Case> {};

// The whole input in one buffer.
TEST_P(ParserTable, InOnePiece) {
  const Case& c = GetParam();
  // A single cut at the full length means one call with offset 0.
  const Outcome out = parse(c.input, {c.input.size()});
  EXPECT_EQ(out.events, c.events);
  EXPECT_EQ(out.result, c.result);
  EXPECT_EQ(out.end, c.end);
  if (c.end == End::kDone) {
    EXPECT_EQ(out.body_start, c.result);
    // Zero for rows that end with their head, and 9 for the row with "GARBAGE\r\n" behind it.
    EXPECT_EQ(out.after_head, c.input.size() - c.result);
  } else {
    // The offset is written only when the head completes, so refused and incomplete inputs leave
    // the 0 from initialisation.
    EXPECT_EQ(out.body_start, 0u);
  }
}

// Split in two at every position, and fed one byte per call: the same
// callbacks with the same bytes, each element reported once, and the same
// result.
TEST_P(ParserTable, ResumedAnywhere) {
  const Case& c = GetParam();
  const size_t n = c.input.size();
  // Starts at 1 because an empty buffer breaks the calling contract, and stops before n because
  // the whole input is the other test's case.
  for (size_t cut = 1; cut < n; ++cut) {
    // When the cut lies behind the end of the head or the refused byte, the first call already
    // decides and the second is not made. after_head is not compared here, since it depends on how
    // much the buffer held at that call.
    const Outcome out = parse(c.input, {cut, n});
    EXPECT_EQ(out.events, c.events) << "split at " << cut;
    EXPECT_EQ(out.result, c.result) << "split at " << cut;
    EXPECT_EQ(out.end, c.end) << "split at " << cut;
  }
  std::vector<size_t> every;
  // The cuts 1 to n make each call add a single byte, so elements, escapes and line ends are all
  // interrupted at every possible point.
  for (size_t cut = 1; cut <= n; ++cut) every.push_back(cut);
  const Outcome out = parse(c.input, every);
  EXPECT_EQ(out.events, c.events) << "byte by byte";
  EXPECT_EQ(out.result, c.result) << "byte by byte";
  EXPECT_EQ(out.end, c.end) << "byte by byte";
  if (c.end == End::kDone) {
    // The LF that completes the head is the newest byte, so nothing can follow it yet, even in the
    // row with trailing garbage.
    EXPECT_EQ(out.after_head, 0u) << "byte by byte, the buffer ends with the head";
  }
}

// Test names may hold only letters, digits and underscores and must be unique within the suite, so
// two rows whose names differ only in punctuation or spaces would clash.
INSTANTIATE_TEST_SUITE_P(Heads, ParserTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values other than EOF.
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                         : '_');
                           }
                           return name;
                         });

// Pointers of empty elements and of the head's end, which the text-only
// records above cannot show.
TEST(HttpParser, EmptyElementsPointWhereTheyWouldHaveStarted) {
  struct Seen {
    const char* query = nullptr;
    const char* value = nullptr;
    const char* fragment = nullptr;
    const char* after = nullptr;
    // Neither 0 nor the expected 4, so a callback that never fired cannot pass unnoticed.
    size_t after_length = 99;
  } seen;
  const std::string buffer = "GET /a?# HTTP/1.1\r\nX:\r\n\r\nBODY";
  http_parser parser{};
  http_parser_init(&parser);
  parser.data = &seen;
  parser.on_query = [](void* d, const char* at, size_t) { static_cast<Seen*>(d)->query = at; };
  parser.on_fragment = [](void* d, const char* at, size_t) {
    static_cast<Seen*>(d)->fragment = at;
  };
  parser.on_field = [](void* d, const char*, size_t, const char* v, size_t) {
    static_cast<Seen*>(d)->value = v;
  };
  parser.on_head_done = [](void* d, const char* at, size_t n) {
    static_cast<Seen*>(d)->after = at;
    static_cast<Seen*>(d)->after_length = n;
  };
  const size_t result = http_parser_execute(&parser, buffer.data(), buffer.size(), 0);
  // The query would begin behind the '?' at offset 6, which is the '#' at 7.
  EXPECT_EQ(seen.query, buffer.data() + buffer.find('#'));
  // The search starts at 4 to pass over the space after the method, and finds the one at 8 that
  // ends the empty fragment.
  EXPECT_EQ(seen.fragment, buffer.data() + buffer.find(' ', 4));
  // The CR straight after "X:", at offset 21, is both the end of the header line and the place of
  // its empty value.
  EXPECT_EQ(seen.value, buffer.data() + buffer.find("\r\n\r\n"));
  // Offset 25, the same position that the return value and body_start give below.
  EXPECT_EQ(seen.after, buffer.data() + buffer.find("BODY"));
  EXPECT_EQ(seen.after_length, 4u);
  EXPECT_EQ(result, buffer.find("BODY"));
  EXPECT_EQ(parser.body_start, result);
  EXPECT_EQ(parser.state, HTTP_PARSER_DONE_STATE);
}

TEST(HttpParser, NullCallbacksAreSkipped) {
  // Value-initialisation makes all callbacks null; http_parser_init would not clear them.
  http_parser parser{};
  http_parser_init(&parser);
  // The target has a path, params, a query and a fragment, and a header line follows, so each kind
  // of callback comes due once.
  const std::string buffer = "GET /a;b?c#d HTTP/1.1\r\nA: b\r\n\r\n";
  EXPECT_EQ(http_parser_execute(&parser, buffer.data(), buffer.size(), 0), buffer.size());
  EXPECT_EQ(http_parser_finish(&parser), 1);
}

TEST(HttpParser, InitResetsPositionsButKeepsTheCallersFields) {
  http_parser parser{};
  int context = 0;
  parser.data = &context;
  parser.on_uri = [](void*, const char*, size_t) {};
  parser.query_offset = 77;
  // The error state, from which initialisation has to bring the record back.
  parser.state = 0;
  parser.body_start = parser.nread = parser.mark = parser.field_start = parser.field_len = 5;
  parser.content_length = 5;
  EXPECT_EQ(http_parser_init(&parser), 1);
  EXPECT_EQ(parser.state, HTTP_PARSER_START_STATE);
  // Each of these was set to 5 and should now be 0, so one that was missed would make the sum
  // differ from 0.
  EXPECT_EQ(parser.body_start + parser.nread + parser.mark + parser.field_start + parser.field_len,
            0u);
  EXPECT_EQ(parser.content_length, 0);
  EXPECT_EQ(parser.data, &context);
  EXPECT_NE(parser.on_uri, nullptr);
  EXPECT_EQ(parser.query_offset, 77u);
  // A freshly initialised parser counts as incomplete, neither failed nor finished.
  EXPECT_EQ(http_parser_finish(&parser), 0);
  EXPECT_EQ(http_parser_has_error(&parser), 0);
  EXPECT_EQ(http_parser_is_finished(&parser), 0);
}

// Breaches of the calling contract stop the process with a message naming
// the grammar file and what went wrong.
TEST(HttpParserDeathTest, ContractBreachesStopTheProcess) {
  // In this style the test binary is started again for each death check instead of only being
  // forked, which is more robust when threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string buffer = "GET /abc";
  // Each run uses a new parser, so only the given length and offset can cause the stop.
  auto run = [&](size_t len, size_t off) {
    http_parser parser{};
    http_parser_init(&parser);
    http_parser_execute(&parser, buffer.data(), len, off);
  };
  // Offset 9 in a buffer of 8 bytes.
  EXPECT_DEATH(run(buffer.size(), buffer.size() + 1), "http11_parser.*offset past end of buffer");
  // The offset 0 is within the length 0, so the earlier check passes and the one for the empty
  // buffer stops the process.
  EXPECT_DEATH(run(0, 0), "http11_parser.*empty buffer");
  // The byte at offset 3 is the space after "GET", not a NUL.
  EXPECT_DEATH(run(3, 0), "http11_parser.*pointer does not end on NUL");

  // A buffer that shrinks between calls leaves more consumed than it holds.
  EXPECT_DEATH(
      {
        http_parser parser{};
        http_parser_init(&parser);
        const size_t off = http_parser_execute(&parser, buffer.data(), buffer.size(), 0);
        const std::string shorter = "GE";
        http_parser_execute(&parser, shorter.data(), shorter.size(), off > 2 ? 0 : off);
      },
      "http11_parser.*nread longer than buffer");
}

}  // namespace
