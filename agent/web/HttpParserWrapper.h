// A request head being received: the buffer it accumulates in, and the
// parser (http11_parser.h) run over it as the pieces arrive.
//
// The buffer starts with a fixed text (the part of the request line that
// was consumed before, e.g. "GET "), and every piece is appended to it and
// parsed from where the previous piece ended. The buffer is bounded: bytes
// beyond `limit` are dropped unparsed, and a head still incomplete when the
// buffer is full is too large. Whether a head is accepted therefore depends
// only on its first `limit` bytes, however they were split.
#ifndef ZAN_AGENT_WEB_HTTPPARSERWRAPPER_H_
#define ZAN_AGENT_WEB_HTTPPARSERWRAPPER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "http11_parser.h"

class HttpParserWrapper {
 public:
  enum class Progress {
    kIncomplete,  // more bytes are needed
    kComplete,    // the head ended with its empty line
    kMalformed,   // the parser refused a byte
    kTooLarge,    // the buffer is full and the head has not ended
  };

  // `limit` counts `start` too and must be longer than it (else
  // std::invalid_argument).
  HttpParserWrapper(std::string start, std::size_t limit);
  HttpParserWrapper(const HttpParserWrapper&) = delete;
  HttpParserWrapper& operator=(const HttpParserWrapper&) = delete;

  // The parser record, initialised; set its context and callbacks here
  // before the first Append.
  http_parser& parser() { return parser_; }

  // Appends `piece` (as much of it as the limit leaves room for) and parses
  // the new bytes. Once the result is other than kIncomplete, later calls
  // change nothing and return the same.
  Progress Append(std::string_view piece);

  Progress progress() const { return progress_; }
  // What has been kept so far, `start` included.
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t limit_;
  std::size_t resume_at_ = 0;
  Progress progress_ = Progress::kIncomplete;
  http_parser parser_{};
};

#endif  // ZAN_AGENT_WEB_HTTPPARSERWRAPPER_H_
