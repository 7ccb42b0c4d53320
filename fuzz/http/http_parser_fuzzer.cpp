// Fuzz entry point of the request-head parser.
//
// Each input is parsed three ways: in one piece, resumed after a split at
// every position, and one byte per call. All must give the same callbacks
// (same kinds, offsets and lengths), the same end and the same result, and
// every result must be consistent with what the parser says it consumed.
// Any difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http11_parser.h"

namespace {

// Longer inputs are cut: the splits make the work quadratic.
constexpr size_t kMaxInput = 4096;

struct Event {
  char kind;
  size_t offset;
  size_t length;
  size_t value_offset;
  size_t value_length;
  bool operator==(const Event&) const = default;
};

struct Trace {
  const char* base = nullptr;
  size_t len = 0;
  std::vector<Event> events;
  int end = 0;  // http_parser_finish
  size_t result = 0;
  size_t body_start = 0;
  bool operator==(const Trace& o) const {
    return events == o.events && end == o.end && result == o.result && body_start == o.body_start;
  }
};

[[noreturn]] void fail(const char* what, size_t cut) {
  std::fprintf(stderr, "http parser fuzz: %s (split at %zu)\n", what, cut);
  std::abort();
}

Trace& trace(void* data) { return *static_cast<Trace*>(data); }

// Offset of [at, at + length) in the buffer of the current call; aborts when
// it is not inside it.
size_t offset_in(Trace& t, const char* at, size_t length) {
  if (at < t.base || length > t.len || at + length > t.base + t.len) fail("outside buffer", 0);
  return static_cast<size_t>(at - t.base);
}

template <char kKind>
void element(void* data, const char* at, size_t length) {
  Trace& t = trace(data);
  t.events.push_back({kKind, offset_in(t, at, length), length, 0, 0});
}

void field(void* data, const char* name, size_t name_length, const char* value,
           size_t value_length) {
  Trace& t = trace(data);
  t.events.push_back({'F', offset_in(t, name, name_length), name_length,
                      offset_in(t, value, value_length), value_length});
}

// The bytes after the head depend on how much the buffer held at that call:
// they must be exactly the rest of it, and only the offset is compared.
void head_done(void* data, const char* at, size_t length) {
  Trace& t = trace(data);
  const size_t offset = offset_in(t, at, length);
  if (offset + length != t.len) fail("head-done length is not the rest of the buffer", 0);
  t.events.push_back({'D', offset, 0, 0, 0});
}

// Parses `input` as a buffer that grows to each of `cuts` in turn.
Trace parse(const std::string& input, const std::vector<size_t>& cuts) {
  Trace t;
  http_parser parser{};
  http_parser_init(&parser);
  parser.data = &t;
  parser.on_method = element<'M'>;
  parser.on_uri = element<'U'>;
  parser.on_fragment = element<'#'>;
  parser.on_path = element<'P'>;
  parser.on_query = element<'Q'>;
  parser.on_version = element<'V'>;
  parser.on_field = field;
  parser.on_head_done = head_done;
  std::string buffer;
  size_t off = 0;
  for (size_t cut : cuts) {
    buffer.assign(input, 0, cut);
    t.base = buffer.data();
    t.len = buffer.size();
    const size_t result = http_parser_execute(&parser, buffer.data(), buffer.size(), off);
    if (result < off || result > cut || result != parser.nread) fail("result out of step", cut);
    off = result;
    if (http_parser_has_error(&parser) || http_parser_is_finished(&parser)) break;
    if (result != cut) fail("incomplete head not consumed to the end", cut);
  }
  t.end = http_parser_finish(&parser);
  t.result = off;
  t.body_start = parser.body_start;
  if (t.end == 1 && t.body_start != t.result) fail("body start differs from result", 0);
  if (t.end != 1 && t.body_start != 0) fail("body start set without a head", 0);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size < kMaxInput ? size : kMaxInput);
  const size_t n = input.size();
  const Trace whole = parse(input, {n});
  for (size_t cut = 1; cut < n; ++cut) {
    if (!(parse(input, {cut, n}) == whole)) fail("split parse differs", cut);
  }
  std::vector<size_t> every;
  for (size_t cut = 1; cut <= n; ++cut) every.push_back(cut);
  if (!(parse(input, every) == whole)) fail("byte-by-byte parse differs", 0);
  return 0;
}
