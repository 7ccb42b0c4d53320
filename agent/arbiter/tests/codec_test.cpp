/*
 * Checks the message format in both directions: read_message and MessageFrame take it apart,
 * encode_message puts it together, and bytes built by hand decide who is right. A message is a
 * version byte, a size format w, an item count of w bytes and then each item as a w-byte length
 * with its data, numbers low byte first. One table of cases is run through read_message and again
 * through MessageFrame, so the two cannot drift apart. The remaining tests cover resuming a
 * partial message, the limits of the writer and the field readers on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "utlPBCCodec.h"

namespace {

using Items = std::vector<std::string>;

// Takes ints so that values like 0xff need no cast at the call, and appends them one by one so
// that zero bytes are kept, which a C string literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A well-formed message of version 1, size format 2, built by hand so that
// the reader is not checked against the writer alone.
std::string frame(const Items& items) {
  std::string out =
      bytes({1, 2, static_cast<int>(items.size() & 0xff), static_cast<int>(items.size() >> 8)});
  for (const auto& item : items) {
    // The length is split low byte first: an item of 300 bytes gets 44 and 1. Two bytes reach up
    // to 65535, so longer items cannot be framed here.
    out += bytes({static_cast<int>(item.size() & 0xff), static_cast<int>(item.size() >> 8)});
    out += item;
  }
  return out;
}

// One item whose length field plus data adds up to `total` bytes.
std::string one_item_of_total(size_t total) { return frame({std::string(total - 2, 'q')}); }

// With no error given, end_position tells whole from incomplete: 0 means the message has not all
// arrived, anything else is its length. An empty item list alone does not say so, since a message
// without items is whole at position 4.
struct ReadCase {
  const char* name;
  std::string input;
  uint64_t max_sizeformat;
  uint64_t max_total;
  // Exactly one of: an error text, or the items and the position after.
  const char* error;
  Items items;
  std::streamoff end_position;
};

// Its length is 4 + (2 + 1) + (2 + 2) = 11 bytes; the next one has 4 + 5 + 4 + 2 = 15. The table
// and the resume test use both numbers.
const std::string kAbc = frame({"A", "bc"});
const std::string kWithNul = frame({bytes({0, 'x', 0}), bytes({0xff, 0x80}), ""});

class ReadMessageTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMessageTable, DecodesOrFails) {
  const ReadCase& c = GetParam();
  std::istringstream in(c.input, std::ios::binary);
  // Starts with a leftover item, so a reader that only appends, or leaves the list alone on
  // incomplete input, is caught.
  Items items{"stale"};
  if (c.error != nullptr) {
    try {
      read_message(in, items, c.max_sizeformat, c.max_total);
      FAIL() << "no error for " << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.error, e.what());
    }
    return;
  }
  read_message(in, items, c.max_sizeformat, c.max_total);
  EXPECT_EQ(c.items, items);
  // The stream must stay usable even when the message was incomplete, so that the caller can try
  // again once more bytes are there.
  EXPECT_TRUE(in.good());
  EXPECT_EQ(c.end_position, static_cast<std::streamoff>(in.tellg()));
}

// The framing that the arbiter follows as bytes arrive must agree with the
// reader on every case: the same error, or the same length once whole, or
// not whole yet; whether the bytes come at once or one at a time.
TEST_P(ReadMessageTable, FrameAgreesWithTheReader) {
  const ReadCase& c = GetParam();
  // A piece larger than the input offers everything at once; a piece of 1 makes the frame stop and
  // go on inside every field.
  for (const size_t piece : {c.input.size() + 1, size_t{1}}) {
    MessageFrame frame(c.max_sizeformat, c.max_total);
    size_t pos = 0;
    try {
      while (pos < c.input.size() && !frame.Complete()) {
        const size_t n = std::min(piece, c.input.size() - pos);
        const size_t took = frame.Take(c.input.data() + pos, n);
        // Take may accept less than it was offered only when the message is complete, because the
        // rest belongs to the next one. Of the 22 bytes of two messages in a row it takes 11.
        ASSERT_TRUE(took == n || frame.Complete()) << c.name;
        pos += took;
      }
      // Getting here means nothing was thrown, so the case must not expect an error.
      ASSERT_EQ(nullptr, c.error) << c.name << " piece " << piece;
    } catch (const std::runtime_error& e) {
      ASSERT_NE(nullptr, c.error) << c.name << ": " << e.what();
      EXPECT_STREQ(c.error, e.what()) << c.name;
      continue;
    }
    EXPECT_EQ(c.end_position != 0, frame.Complete()) << c.name << " piece " << piece;
    // While the message is incomplete, Length() is the number of bytes taken so far; after that it
    // is the length of the whole message.
    EXPECT_EQ(frame.Complete() ? static_cast<uint64_t>(c.end_position) : pos, frame.Length());
  }
}

const std::string kBigItems = [] {
  // 2048 empty items: 4096 bytes of length fields, exactly the arbiter limit.
  std::string out = bytes({1, 2, 0x00, 0x08});
  for (int i = 0; i < 2048; ++i) out += bytes({0, 0});
  return out;
}();

// The total limit counts each item's length field and data: 2 + 4094 = 4096 passes and ends at
// 4100 with the 4-byte header, while one byte more fails. In the same way 126 bytes just fit a
// limit of 128 and 127 do not. The count bytes 1 and 8 mean 2049 empty items, 4098 bytes in total.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMessageTable,
    ::testing::Values(
        ReadCase{"two_items", kAbc, 2, 4096, nullptr, {"A", "bc"}, 11},
        ReadCase{"nul_and_high_bytes_and_empty_item",
                 kWithNul,
                 2,
                 4096,
                 nullptr,
                 {bytes({0, 'x', 0}), bytes({0xff, 0x80}), ""},
                 15},
        ReadCase{"empty_list_moves_past_header", bytes({1, 2, 0, 0}), 2, 4096, nullptr, {}, 4},
        ReadCase{"size_format_one", bytes({1, 1, 1, 2, 'h', 'i'}), 2, 4096, nullptr, {"hi"}, 6},
        ReadCase{"first_of_two_messages", kAbc + kAbc, 2, 4096, nullptr, {"A", "bc"}, 11},
        // Incomplete: list empty, position back at the start.
        ReadCase{"nothing", "", 2, 4096, nullptr, {}, 0},
        ReadCase{"version_only", bytes({1}), 2, 4096, nullptr, {}, 0},
        ReadCase{"inside_count", bytes({1, 2, 2}), 2, 4096, nullptr, {}, 0},
        ReadCase{"header_without_items", kAbc.substr(0, 4), 2, 4096, nullptr, {}, 0},
        ReadCase{"inside_length", kAbc.substr(0, 8), 2, 4096, nullptr, {}, 0},
        ReadCase{"item_cut_short", kAbc.substr(0, 10), 2, 4096, nullptr, {}, 0},
        // Malformed.
        ReadCase{"version_two",
                 bytes({2}) + kAbc.substr(1),
                 2,
                 4096,
                 "Unrecognized protocol version.",
                 {},
                 0},
        ReadCase{
            "version_zero", bytes({0, 2, 0, 0}), 2, 4096, "Unrecognized protocol version.", {}, 0},
        ReadCase{"size_format_three",
                 bytes({1, 3, 0, 0, 0}),
                 2,
                 4096,
                 "Sizeformat is too large.",
                 {},
                 0},
        ReadCase{"size_format_nine_even_if_allowed",
                 bytes({1, 9}),
                 255,
                 4096,
                 "Sizeformat is too large.",
                 {},
                 0},
        // Total limit: w plus length per item, header not counted.
        ReadCase{"total_4096",
                 one_item_of_total(4096),
                 2,
                 4096,
                 nullptr,
                 {std::string(4094, 'q')},
                 4100},
        ReadCase{"total_4097", one_item_of_total(4097), 2, 4096, "Message too big.", {}, 0},
        ReadCase{"many_empty_items_at_limit", kBigItems, 2, 4096, nullptr,
                 Items(2048, std::string()), 4100},
        ReadCase{"many_empty_items_over_limit",
                 kBigItems.substr(0, 2) + bytes({1, 8}) + kBigItems.substr(4) + bytes({0, 0}),
                 2,
                 4096,
                 "Message too big.",
                 {},
                 0},
        // A declared length over the limit fails before its data has arrived.
        ReadCase{"huge_length_without_data",
                 bytes({1, 2, 1, 0, 0xff, 0xff}),
                 2,
                 4096,
                 "Message too big.",
                 {},
                 0},
        ReadCase{"query_126",
                 frame({std::string(126, 'n')}),
                 2,
                 128,
                 nullptr,
                 {std::string(126, 'n')},
                 132},
        ReadCase{"query_127", frame({std::string(127, 'n')}), 2, 128, "Message too big.", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMessage, IncompleteMessageIsResumedWithMoreBytes) {
  const std::string whole = kWithNul + kAbc;
  // Every split point of the first message, including inside an item.
  for (size_t cut = 1; cut < kWithNul.size(); ++cut) {
    std::string buffer = whole.substr(0, cut);
    std::istringstream in(buffer, std::ios::binary);
    Items items;
    read_message(in, items, 2, 4096);
    ASSERT_TRUE(items.empty()) << cut;
    // An incomplete read puts the position back at the start of the message instead of leaving it
    // at the cut.
    ASSERT_EQ(0, in.tellg()) << cut;

    buffer += whole.substr(cut);
    // str() also puts the position back to 0, so the message is read again from its first byte;
    // nothing has to be remembered between the two calls.
    in.str(buffer);
    in.clear();
    read_message(in, items, 2, 4096);
    ASSERT_EQ((Items{bytes({0, 'x', 0}), bytes({0xff, 0x80}), ""}), items) << cut;
    read_message(in, items, 2, 4096);
    ASSERT_EQ((Items{"A", "bc"}), items) << cut;
    // The first message ends at 15 and the second at 15 + 11 = 26, the end of the buffer.
    ASSERT_EQ(static_cast<std::streamoff>(whole.size()), in.tellg());
    // At the end of the input the next read is simply incomplete.
    read_message(in, items, 2, 4096);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(static_cast<std::streamoff>(whole.size()), in.tellg());
  }
}

TEST(ReadMessage, RefusesAStreamThatIsNotGood) {
  std::istringstream in(kAbc, std::ios::binary);
  // The data is all there and only the flag is set, so the error comes from the check of the
  // stream's state and not from a failed read.
  in.setstate(std::ios::eofbit);
  Items items;
  try {
    read_message(in, items, 2, 4096);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Stream is not good.", e.what());
  }
}

TEST(WriteMessage, KnownEncodings) {
  EXPECT_EQ(bytes({1, 2, 2, 0, 1, 0, 0x41, 2, 0, 0x62, 0x63}), encode_message({"A", "bc"}, 1, 2));
  EXPECT_EQ(bytes({1, 2, 0, 0}), encode_message({}, 1, 2));
  EXPECT_EQ(bytes({1, 2, 1, 0, 0, 0}), encode_message({""}, 1, 2));
  // Size format 3 widens both the count and the length to three bytes: 1 0 0 for one item, 3 0 0
  // for its three bytes.
  EXPECT_EQ(bytes({1, 3, 1, 0, 0, 3, 0, 0, 0, 0xff, 'z'}),
            encode_message({bytes({0, 0xff, 'z'})}, 1, 3));
  EXPECT_EQ(kWithNul, encode_message({bytes({0, 'x', 0}), bytes({0xff, 0x80}), ""}, 1, 2));

  std::ostringstream out(std::ios::binary);
  // The shift leaves 0x01020304050607, a value that needs all seven bytes; each has a different
  // value, so a wrong byte order would show.
  write_size(out, 0x0102030405060708ull >> 8, 7);
  EXPECT_EQ(bytes({7, 6, 5, 4, 3, 2, 1}), out.str());
}

TEST(WriteMessage, LimitsOfTheFields) {
  // 65535 is the largest length two bytes can hold. The cases below go one past such an edge:
  // 65536 in two bytes, 256 items in one byte, and 2^56 in seven.
  EXPECT_NO_THROW(encode_message({std::string(65535, 'a')}, 1, 2));
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* error;
  } cases[] = {
      {"item_65536", [] { encode_message({std::string(65536, 'a')}, 1, 2); },
       "Item count too big for size format."},
      {"count_256_in_one_byte", [] { encode_message(Items(256), 1, 1); },
       "Item count too big for size format."},
      {"version_256", [] { encode_message({}, 256, 2); }, "Input number won't fit in a UCHAR"},
      {"size_value_2_pow_56",
       [] {
         std::ostringstream out;
         write_size(out, 1ull << 56, 7);
       },
       "Item count too big for size format."},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(c.error, e.what()) << c.name;
    }
  }
}

TEST(FieldReaders, ReadExactlyOrFail) {
  std::istringstream in(bytes({0x34, 0x12, 'a', 0, 'b', 'c'}), std::ios::binary);
  uint64_t value = 0;
  // The bytes 0x34 0x12 make 0x1234, and the stream moves on by exactly two.
  read_size(in, 2, value);
  EXPECT_EQ(0x1234u, value);
  // A width of 0 reads nothing but still sets the value, replacing the 0x1234 left from before.
  read_size(in, 0, value);
  EXPECT_EQ(0u, value);
  std::string text;
  read_string(in, 3, text);
  EXPECT_EQ(bytes({'a', 0, 'b'}), text);
  EXPECT_THROW(
      {
        try {
          // Two bytes are asked for and only 'c' is left, so a short read is an error here,
          // whereas read_message treats it as incomplete.
          read_string(in, 2, text);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ("Failed to read the expected number of bytes.", e.what());
          // Thrown again after its text was checked, so that EXPECT_THROW still sees the
          // exception.
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
