// Fuzz entry point of the request-head parser.
//
// Each input is parsed three ways: in one piece, one byte per call, and
// resumed after a split (two calls). All must give the same callbacks (same
// kinds, offsets and lengths), the same end and the same result, and every
// result must be consistent with what the parser says it consumed. Any
// difference aborts.
//
// What a split tests is whether the record one call leaves behind (state,
// marks, offsets) is enough for the next call to carry on. Short inputs are
// split at every position. Longer ones, where that is quadratic, are split
// at the first and the last position of each state the byte-by-byte pass
// ended a call in (so every state is resumed from, with the shortest and
// the longest pending element), and at a few positions picked from the
// input's bytes; the byte-by-byte pass itself resumes at every position.
//
// Under AddressSanitizer every byte past the NUL that ends the buffer of a
// call is poisoned, so the parser reading beyond what it was given shows.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http11_parser.h"

#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// Longer inputs are cut.
constexpr size_t kMaxInput = 4096;
// Inputs up to this size are split at every position.
constexpr size_t kEverySplitUpTo = 256;
// Positions picked from a longer input's bytes to split it at.
constexpr size_t kPickedSplits = 8;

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

// The caller's buffer: the input's first `len` bytes and a NUL, in a heap
// block of exactly the input's size plus one, everything after the NUL
// poisoned.
class Buffer {
 public:
  explicit Buffer(const std::string& input) : input_(input), bytes_(new char[input.size() + 1]) {
    std::memcpy(bytes_.get(), input.data(), input.size());
    bytes_[input.size()] = '\0';
    shown_ = input.size();
  }
  ~Buffer() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), input_.size() + 1); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes the buffer `len` bytes long and returns it.
  const char* Show(size_t len) {
    const size_t n = input_.size();
    if (shown_ < n) bytes_[shown_] = input_[shown_];
    if (len > shown_) {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + shown_, len + 1 - shown_);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), len + 1);
    }
    bytes_[len] = '\0';
    if (len < n) ASAN_POISON_MEMORY_REGION(bytes_.get() + len + 1, n - len);
    shown_ = len;
    return bytes_.get();
  }

 private:
  const std::string& input_;
  std::unique_ptr<char[]> bytes_;
  size_t shown_;  // the buffer's current length
};

// Parses the buffer as it grows to each of the `count` lengths at `cuts`
// in turn, into `t` (whose storage is reused). When `states` is given, it
// receives the parser's state after each cut's call (the last state
// repeated for cuts after the parsing ended).
void parse(Buffer& buffer, const size_t* cuts, size_t count, Trace& t,
           std::vector<int>* states = nullptr) {
  t.events.clear();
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
  if (states != nullptr) states->clear();
  size_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t cut = cuts[i];
    t.base = buffer.Show(cut);
    t.len = cut;
    const size_t result = http_parser_execute(&parser, t.base, cut, off);
    if (result < off || result > cut || result != parser.nread) fail("result out of step", cut);
    off = result;
    if (states != nullptr) states->push_back(parser.state);
    if (http_parser_has_error(&parser) || http_parser_is_finished(&parser)) break;
    if (result != cut) fail("incomplete head not consumed to the end", cut);
  }
  if (states != nullptr) states->resize(count, parser.state);
  t.end = http_parser_finish(&parser);
  t.result = off;
  t.body_start = parser.body_start;
  if (t.end == 1 && t.body_start != t.result) fail("body start differs from result", 0);
  if (t.end != 1 && t.body_start != 0) fail("body start set without a head", 0);
}

// The positions (1 to n - 1) a long input is split at; see the top.
void split_points(const std::string& input, const std::vector<int>& states,
                  std::vector<size_t>& cuts) {
  const size_t n = input.size();
  // states[i] is the state after the call that ended at i + 1.
  size_t first[HTTP_PARSER_DONE_STATE + 1] = {};
  size_t last[HTTP_PARSER_DONE_STATE + 1] = {};
  for (size_t cut = 1; cut < n; ++cut) {
    const int state = states[cut - 1];
    if (state < 0 || state > HTTP_PARSER_DONE_STATE) fail("state out of range", cut);
    if (first[state] == 0) first[state] = cut;
    last[state] = cut;
  }
  cuts.clear();
  for (int state = 0; state <= HTTP_PARSER_DONE_STATE; ++state) {
    if (first[state] != 0) {
      cuts.push_back(first[state]);
      if (last[state] != first[state]) cuts.push_back(last[state]);
    }
  }
  uint64_t hash = 1469598103934665603u;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211u;
  for (size_t i = 0; i < kPickedSplits; ++i) {
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9u;
    hash ^= hash >> 32;
    cuts.push_back(1 + hash % (n - 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size < kMaxInput ? size : kMaxInput);
  const size_t n = input.size();
  Buffer buffer(input);
  // Kept from input to input: allocating them anew cost more than parsing.
  static Trace whole, other;
  static std::vector<int> states;
  static std::vector<size_t> cuts;
  static const std::vector<size_t> every = [] {
    std::vector<size_t> lengths(kMaxInput);
    for (size_t i = 0; i < kMaxInput; ++i) lengths[i] = i + 1;
    return lengths;
  }();
  parse(buffer, &n, 1, whole);
  parse(buffer, every.data(), n, other, &states);
  if (!(other == whole)) fail("byte-by-byte parse differs", 0);
  if (n <= kEverySplitUpTo) {
    cuts.assign(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(n - 1));
  } else {
    split_points(input, states, cuts);
  }
  for (size_t cut : cuts) {
    const size_t two[] = {cut, n};
    parse(buffer, two, 2, other);
    if (!(other == whole)) fail("split parse differs", cut);
  }
  return 0;
}
