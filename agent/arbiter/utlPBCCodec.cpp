#include "utlPBCCodec.h"

#include <sstream>
#include <stdexcept>

namespace {

constexpr char kShortRead[] = "Failed to read the expected number of bytes.";

// Input is consumed in pieces of this size, so that a declared length never
// decides how much memory is reserved before the bytes have arrived.
constexpr uint64_t kReadChunk = 4096;

// True if `value` is below 256 to the power `w`.
bool fits(uint64_t value, uint64_t w) {
  if (w >= 8) return true;
  return (value >> (8 * w)) == 0;
}

// Reads up to `n` bytes and appends them to `text`; returns false if the
// input ended first (the bytes that did arrive are appended).
bool read_exact(std::istream& in, uint64_t n, std::string& text) {
  char buffer[kReadChunk];
  while (n > 0) {
    const uint64_t want = n < kReadChunk ? n : kReadChunk;
    in.read(buffer, static_cast<std::streamsize>(want));
    const auto got = static_cast<uint64_t>(in.gcount());
    text.append(buffer, got);
    if (got != want) return false;
    n -= got;
  }
  return true;
}

// The field readers used inside read_message: the end of the input is not
// an error there but an incomplete message, reported by returning false.
// (A partial message is the common case on a slow connection, where every
// read appends a few bytes; no exception is raised for it.)
bool next_byte(std::istream& in, uint64_t& value) {
  const auto c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  value = static_cast<unsigned char>(c);
  return true;
}

bool next_size(std::istream& in, uint64_t w, uint64_t& value) {
  value = 0;
  for (uint64_t i = 0; i < w; ++i) {
    uint64_t byte = 0;
    if (!next_byte(in, byte)) return false;
    value |= byte << (8 * i);
  }
  return true;
}

// Reads one message into `items`; false when the input ends inside it.
bool read_whole_message(std::istream& in, std::vector<std::string>& items, uint64_t max_sizeformat,
                        uint64_t max_total) {
  uint64_t version = 0;
  if (!next_byte(in, version)) return false;
  if (version != 1) throw std::runtime_error("Unrecognized protocol version.");
  uint64_t w = 0;
  if (!next_byte(in, w)) return false;
  // A width above 8 could not be assembled into 64 bits whatever the
  // caller allows.
  if (w > max_sizeformat || w > 8) throw std::runtime_error("Sizeformat is too large.");
  uint64_t count = 0;
  if (!next_size(in, w, count)) return false;
  items.clear();
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!in.good()) throw std::runtime_error("Stream in bad state.");
    uint64_t length = 0;
    if (!next_size(in, w, length)) return false;
    // The limit is checked before any data is read: a declared length, not
    // the bytes received so far, decides whether the message is too big.
    if (length > max_total || w + length > max_total - total) {
      throw std::runtime_error("Message too big.");
    }
    total += w + length;
    std::string item;
    if (!read_exact(in, length, item)) return false;
    items.push_back(std::move(item));
  }
  return true;
}

}  // namespace

std::ostream& write_byte(std::ostream& out, uint64_t value) {
  if (value > 255) throw std::out_of_range("Input number won't fit in a UCHAR");
  out.put(static_cast<char>(value));
  return out;
}

std::ostream& write_version(std::ostream& out, uint64_t version) {
  return write_byte(out, version);
}

std::ostream& write_sizeformat(std::ostream& out, uint64_t w) { return write_byte(out, w); }

std::ostream& write_size(std::ostream& out, uint64_t value, uint64_t w) {
  if (!fits(value, w)) throw std::out_of_range("Item count too big for size format.");
  for (uint64_t i = 0; i < w; ++i) {
    out.put(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xff : 0));
  }
  return out;
}

std::ostream& write_item(std::ostream& out, const std::string& item, uint64_t w) {
  write_size(out, item.size(), w);
  return write_string(out, item);
}

std::ostream& write_items(std::ostream& out, const std::vector<std::string>& items, uint64_t w) {
  for (const auto& item : items) write_item(out, item, w);
  return out;
}

std::ostream& write_message(std::ostream& out, const std::vector<std::string>& items,
                            uint64_t version, uint64_t w) {
  write_version(out, version);
  write_sizeformat(out, w);
  write_size(out, items.size(), w);
  return write_items(out, items, w);
}

std::string encode_message(const std::vector<std::string>& items, uint64_t version, uint64_t w) {
  std::ostringstream out(std::ios::binary);
  write_message(out, items, version, w);
  return std::move(out).str();
}

std::ostream& write_string(std::ostream& out, const std::string& text) {
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::istream& read_byte(std::istream& in, unsigned char& value) {
  const auto c = in.get();
  if (c == std::char_traits<char>::eof()) throw std::runtime_error(kShortRead);
  value = static_cast<unsigned char>(c);
  return in;
}

std::istream& read_version(std::istream& in, uint64_t& version) {
  unsigned char byte = 0;
  read_byte(in, byte);
  version = byte;
  return in;
}

std::istream& read_sizeformat(std::istream& in, uint64_t& w) {
  unsigned char byte = 0;
  read_byte(in, byte);
  w = byte;
  return in;
}

std::istream& read_size(std::istream& in, uint64_t w, uint64_t& value) {
  if (w > 8) throw std::runtime_error("Sizeformat is too large.");
  value = 0;
  for (uint64_t i = 0; i < w; ++i) {
    unsigned char byte = 0;
    read_byte(in, byte);
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return in;
}

std::istream& read_string(std::istream& in, uint64_t n, std::string& text) {
  text.clear();
  if (!read_exact(in, n, text)) throw std::runtime_error(kShortRead);
  return in;
}

std::istream& read_item(std::istream& in, uint64_t w, std::string& item, uint64_t& length) {
  read_size(in, w, length);
  return read_string(in, length, item);
}

std::istream& read_message(std::istream& in, std::vector<std::string>& items,
                           uint64_t max_sizeformat, uint64_t max_total) {
  if (!in.good()) throw std::runtime_error("Stream is not good.");
  const std::istream::pos_type start = in.tellg();
  if (!read_whole_message(in, items, max_sizeformat, max_total)) {
    items.clear();
    in.clear();
    in.seekg(start);
  }
  return in;
}
