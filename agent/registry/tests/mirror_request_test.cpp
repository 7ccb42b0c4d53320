// The mirror remote control exchange, fed from scripted receive calls.
#include "mirror_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using mirror::RequestFailure;

// The member's side: each receive call gets the next segment (cut to the
// size asked for; the rest stays for the next call). A segment of nullopt
// makes the call fail with ECONNRESET; running out means the member closed.
struct Member {
  explicit Member(std::vector<std::optional<std::string>> s) : segments(std::move(s)) {}

  std::vector<std::optional<std::string>> segments;
  // Index of the first segment not yet used up; Run advances it and Left starts from it.
  size_t next = 0;
  std::string acknowledgement;
  // The size of every receive request, including those answered with a close or an error.
  std::vector<size_t> asked;

  // The default of 2 is the full length of "OK". A run uses up the script, so each test case needs
  // a Member of its own.
  mirror::Request Run(ssize_t send_result = 2) {
    return mirror::ReadRequest(
        [&](const void* data, size_t size) -> ssize_t {
          acknowledgement.assign(static_cast<const char*>(data), size);
          // Only a negative result sets errno; the "nothing sent" case returns 0 and expects error
          // code 0 in the message.
          if (send_result < 0) errno = EPIPE;
          return send_result;
        },
        [&](void* buffer, size_t size) -> ssize_t {
          asked.push_back(size);
          // Zero is how a stream receive reports that the other side has closed.
          if (next == segments.size()) return 0;
          if (!segments[next]) {
            // The failure is used up as well, so a further call would get the segment behind it.
            ++next;
            errno = ECONNRESET;
            return -1;
          }
          std::string& s = *segments[next];
          size_t n = std::min(size, s.size());
          std::memcpy(buffer, s.data(), n);
          // The part handed out is removed at once, so a partly read segment holds just its rest,
          // which Left relies on.
          s.erase(0, n);
          if (s.empty()) ++next;
          return static_cast<ssize_t>(n);
        });
  }
  // What was never received.
  std::string Left() const {
    std::string left;
    for (size_t i = next; i < segments.size(); ++i) left += segments[i].value_or("");
    return left;
  }
};

// Low byte first: 227 becomes E3 00 and 257 becomes 01 01. The braces build the string from two
// characters, so a zero high byte is kept.
std::string Length(size_t n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }

TEST(MirrorRequest, SegmentationGivesTheSameRequest) {
  const std::string path = "/opt/q1/";
  const std::string wire = Length(path.size()) + path;
  std::vector<std::vector<std::optional<std::string>>> ways;
  // The same ten bytes arrive whole, one at a time, split inside the length, and split after the
  // first path byte.
  ways.push_back({wire});
  std::vector<std::optional<std::string>> bytewise;
  for (char c : wire) bytewise.push_back(std::string(1, c));
  ways.push_back(bytewise);
  ways.push_back({wire.substr(0, 1), wire.substr(1)});
  ways.push_back({wire.substr(0, 3), wire.substr(3)});
  for (auto& way : ways) {
    Member member{way};
    mirror::Request request = member.Run();
    EXPECT_EQ(member.acknowledgement, "OK");
    EXPECT_EQ(request.failure, RequestFailure::kNone);
    EXPECT_EQ(request.path, path);
    // No request may exceed the 8 path bytes; a reader that fills a large buffer would pass the
    // other checks but fail here.
    for (size_t asked : member.asked) EXPECT_LE(asked, path.size());
  }
}

TEST(MirrorRequest, BytesBehindThePathStayInTheConnection) {
  // "HELLO" shares a segment with the path while "MORE" has its own, so both a read beyond the
  // path and an additional receive would show in what is left.
  Member member{{Length(7) + "/opt/q1" + "HELLO", std::string("MORE")}};
  mirror::Request request = member.Run();
  EXPECT_EQ(request.failure, RequestFailure::kNone);
  EXPECT_EQ(request.path, "/opt/q1");
  EXPECT_EQ(member.Left(), "HELLOMORE");
}

TEST(MirrorRequest, Failures) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> segments;
    ssize_t send_result;
    RequestFailure failure;
    std::string message;
  };
  const std::string path200(200, 'p');
  // The length bytes are mostly spelled out where their values matter. 200 (C8) and 65535 (FF FF)
  // would turn negative if read as signed char, and 257 (01 01) would pass as 1 if the high byte
  // were ignored. The explicit size 2 keeps the NUL in a literal such as C8 00. Refused lengths
  // come without path bytes: a reader that went on to the path would meet the close and report
  // kClosed instead. The empty scripts of the two send cases work the same way.
  const Case cases[] = {
      {"limit accepted", {Length(227) + std::string(227, 'p')}, 2, RequestFailure::kNone, ""},
      {"200 accepted", {std::string("\xC8\x00", 2) + path200}, 2, RequestFailure::kNone, ""},
      {"228 refused",
       {std::string("\xE4\x00", 2)},
       2,
       RequestFailure::kTooLong,
       "Mirror remote control command directory len 228 exceeds max of 227"},
      {"length bytes unsigned",
       {std::string("\xFF\xFF", 2)},
       2,
       RequestFailure::kTooLong,
       "Mirror remote control command directory len 65535 exceeds max of 227"},
      {"high byte counts",
       {std::string("\x01\x01", 2)},
       2,
       RequestFailure::kTooLong,
       "Mirror remote control command directory len 257 exceeds max of 227"},
      {"send fails",
       {},
       -1,
       RequestFailure::kSendAcknowledgement,
       "Error sending initial mirror remote control OK, GetSockErrorCode: " +
           std::to_string(EPIPE)},
      {"nothing sent",
       {},
       0,
       RequestFailure::kSendAcknowledgement,
       "Error sending initial mirror remote control OK, GetSockErrorCode: 0"},
      {"closed at once",
       {},
       2,
       RequestFailure::kClosed,
       "Connection was closed during mirror remote control command"},
      {"closed after one byte",
       {std::string("\x05")},
       2,
       RequestFailure::kClosed,
       "Connection was closed during mirror remote control command"},
      {"closed in the path",
       {Length(7) + "/opt"},
       2,
       RequestFailure::kClosed,
       "Connection was closed during mirror remote control command"},
      {"first receive fails",
       {std::nullopt},
       2,
       RequestFailure::kReadLength,
       "Error reading initial mirror remote control message len, GetSockErrorCode: " +
           std::to_string(ECONNRESET)},
      {"second byte fails",
       {std::string("\x05"), std::nullopt},
       2,
       RequestFailure::kReadSecondLengthByte,
       "Error reading 2nd byte of mirror remote control command length, GetSockErrorCode: " +
           std::to_string(ECONNRESET)},
      {"path fails",
       {Length(7) + "/o", std::nullopt},
       2,
       RequestFailure::kReadDirectory,
       "Error reading mirror remote control command directory, GetSockErrorCode: " +
           std::to_string(ECONNRESET)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because Run erases what it hands out and the table is const.
    Member member{c.segments};
    mirror::Request request = member.Run(c.send_result);
    EXPECT_EQ(request.failure, c.failure);
    EXPECT_EQ(mirror::FailureMessage(request), c.message);
  }
}

TEST(MirrorRequest, StartCommand) {
  struct Case {
    const char* path;
    const char* directory;
    const char* requested;
  };
  // The directory gains a '/' only when it does not end in one, and the requested name loses
  // exactly one. So "/opt/q1//" keeps both slashes as directory and one as requested name, while
  // an empty path becomes "/" and stays empty as requested name.
  const Case cases[] = {
      {"/opt/q1", "/opt/q1/", "/opt/q1"},
      {"/opt/q1/", "/opt/q1/", "/opt/q1"},
      {"/opt/q1//", "/opt/q1//", "/opt/q1/"},
      {"", "/", ""},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The 7 comes back as the end of the socket argument, "-cR7".
    mirror::StartCommand command = mirror::MakeStartCommand(c.path, 7);
    std::string d = c.directory;
    EXPECT_EQ(command.directory, d);
    EXPECT_EQ(command.requested, c.requested);
    EXPECT_EQ(command.program, d + "bin/vyragent");
    // The services argument ends in a slash, whereas the two environment settings below name their
    // directories without one.
    EXPECT_EQ(command.services, "-s" + d + "mgr/");
    EXPECT_EQ(command.socket, "-cR7");
    EXPECT_EQ(command.comlib, "COMLIB=" + d + "mgr");
    EXPECT_EQ(command.libpath, "QUARNLIBPATH=" + d + "bin");
  }
}

}  // namespace
