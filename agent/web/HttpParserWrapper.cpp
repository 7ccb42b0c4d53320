#include "HttpParserWrapper.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

HttpParserWrapper::HttpParserWrapper(std::string start, std::size_t limit)
    : buffer_(std::move(start)), limit_(limit) {
  if (limit_ <= buffer_.size()) {
    throw std::invalid_argument("The request head limit leaves no room for the request.");
  }
  buffer_.reserve(std::min<std::size_t>(limit_, 4096));
  http_parser_init(&parser_);
}

HttpParserWrapper::Progress HttpParserWrapper::Append(std::string_view piece) {
  if (progress_ != Progress::kIncomplete) return progress_;
  buffer_.append(piece.substr(0, limit_ - buffer_.size()));
  if (buffer_.empty()) return progress_;
  // std::string keeps a NUL one past its data, as the parser requires; the
  // pointer may change as the buffer grows, but the parser keeps offsets.
  resume_at_ = http_parser_execute(&parser_, buffer_.data(), buffer_.size(), resume_at_);
  if (http_parser_has_error(&parser_)) {
    progress_ = Progress::kMalformed;
  } else if (http_parser_is_finished(&parser_)) {
    progress_ = Progress::kComplete;
  } else if (buffer_.size() >= limit_) {
    progress_ = Progress::kTooLarge;
  }
  return progress_;
}
