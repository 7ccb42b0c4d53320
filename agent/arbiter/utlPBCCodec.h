// Message stream codec.
//
// A message is an ordered list of byte strings ("items"). On the wire it is
//
//   version (1 byte) | size format w (1 byte) | item count (w bytes) |
//   for each item: length (w bytes) followed by exactly that many bytes
//
// with every multi-byte field little-endian. There is no terminator or
// padding: the next message follows the last item's data at once. Items may
// hold any bytes, NUL included.
//
// Writers fail with std::out_of_range, readers with std::runtime_error. All
// functions work on binary streams and return the stream they were given.
// A failed write leaves what was written so far in the stream; the caller
// abandons the whole output.
#ifndef ZAN_AGENT_UTLPBCCODEC_H_
#define ZAN_AGENT_UTLPBCCODEC_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

// Writes `value` as one raw byte; fails if it is above 255.
std::ostream& write_byte(std::ostream& out, uint64_t value);
// The two header bytes; same as write_byte.
std::ostream& write_version(std::ostream& out, uint64_t version);
std::ostream& write_sizeformat(std::ostream& out, uint64_t w);
// Writes `value` in `w` bytes, little-endian; fails if it does not fit.
std::ostream& write_size(std::ostream& out, uint64_t value, uint64_t w);
// Length field of width `w`, then the item's bytes.
std::ostream& write_item(std::ostream& out, const std::string& item, uint64_t w);
std::ostream& write_items(std::ostream& out, const std::vector<std::string>& items, uint64_t w);
// Version byte, size-format byte, item count, items.
std::ostream& write_message(std::ostream& out, const std::vector<std::string>& items,
                            uint64_t version, uint64_t w);
// What write_message would write, as a byte string.
std::string encode_message(const std::vector<std::string>& items, uint64_t version, uint64_t w);
// The bytes of `text`, with no length field.
std::ostream& write_string(std::ostream& out, const std::string& text);

// The single-field readers fail with "Failed to read the expected number of
// bytes." when the input ends before the field does.
std::istream& read_byte(std::istream& in, unsigned char& value);
std::istream& read_version(std::istream& in, uint64_t& version);
std::istream& read_sizeformat(std::istream& in, uint64_t& w);
// Assembles `w` bytes little-endian (0 for w == 0). Widths above 8 cannot be
// represented in 64 bits and are refused.
std::istream& read_size(std::istream& in, uint64_t w, uint64_t& value);
// Reads exactly `n` bytes into `text`.
std::istream& read_string(std::istream& in, uint64_t n, std::string& text);
// Reads one length field of width `w` into `length`, then that many bytes.
std::istream& read_item(std::istream& in, uint64_t w, std::string& item, uint64_t& length);

// Reads one whole message from the current position into `items` (the list
// is replaced). A size format above `max_sizeformat` or items totalling more
// than `max_total` (the sum of w plus the length over all items) is refused.
//
// If the input does not yet hold the whole message, `items` comes back empty
// and the read position is back at the start of the message, so the caller
// can append more input and read again. A complete message without items
// also gives an empty list but leaves the position after it; compare the
// positions to tell the two apart.
std::istream& read_message(std::istream& in, std::vector<std::string>& items,
                           uint64_t max_sizeformat, uint64_t max_total);

#endif  // ZAN_AGENT_UTLPBCCODEC_H_
