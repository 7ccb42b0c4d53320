// Text put together in a fixed buffer inside the object, going to the heap
// only once it outgrows it. Connection processes build their log lines with
// it on the stack: one that touches the heap copies the heap's pages from
// the server it was forked from, and the allocator's code with them.
#ifndef ZAN_AGENT_INLINE_TEXT_H_
#define ZAN_AGENT_INLINE_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

template <size_t N>
class InlineText {
  static_assert(N > 1);

 public:
  InlineText() { small_[0] = '\0'; }
  InlineText(const InlineText&) = delete;
  InlineText& operator=(const InlineText&) = delete;

  InlineText& append(std::string_view text) {
    if (!spilled_ && size_ + text.size() < N) {
      std::memcpy(small_ + size_, text.data(), text.size());
      size_ += text.size();
      small_[size_] = '\0';
      return *this;
    }
    if (!spilled_) {
      spill_.reserve(size_ + text.size());
      spill_.assign(small_, size_);
      spilled_ = true;
    }
    spill_.append(text);
    return *this;
  }
  InlineText& append(const char* text, size_t size) { return append(std::string_view(text, size)); }
  InlineText& operator+=(std::string_view text) { return append(text); }
  InlineText& operator+=(char c) { return append(std::string_view(&c, 1)); }

  // Replaces the text (the buffer in use stays in use).
  InlineText& assign(std::string_view text) {
    clear();
    return append(text);
  }
  void clear() {
    size_ = 0;
    small_[0] = '\0';
    spill_.clear();
  }
  void pop_back() {
    if (spilled_) {
      spill_.pop_back();
    } else if (size_ > 0) {
      small_[--size_] = '\0';
    }
  }

  // The text, followed by a NUL that size() does not count.
  const char* data() const { return spilled_ ? spill_.data() : small_; }
  const char* c_str() const { return data(); }
  size_t size() const { return spilled_ ? spill_.size() : size_; }
  operator std::string_view() const { return {data(), size()}; }  // NOLINT: a view by design

 private:
  char small_[N];
  size_t size_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

#endif  // ZAN_AGENT_INLINE_TEXT_H_
