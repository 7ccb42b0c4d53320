// Fuzz target: the input's first byte chooses how the member's bytes are
// cut into segments, the rest is what the member sends after the token.
// The exchange must take at most the two length bytes and the path, and
// a complete path must give a well-formed start command.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mirror_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t segment = data[0] % 8 + 1;
  const uint8_t* member = data + 1;
  size_t left = size - 1;
  size_t taken = 0;

  mirror::Request request =
      mirror::ReadRequest([](const void*, size_t size) { return static_cast<ssize_t>(size); },
                          [&](void* buffer, size_t asked) -> ssize_t {
                            size_t n = std::min({asked, segment, left});
                            std::memcpy(buffer, member, n);
                            member += n;
                            left -= n;
                            taken += n;
                            return static_cast<ssize_t>(n);
                          });

  std::string message = mirror::FailureMessage(request);
  if (message.empty() != (request.failure == mirror::RequestFailure::kNone)) std::abort();
  if (request.failure != mirror::RequestFailure::kNone) return 0;
  if (request.path.size() > mirror::kMaxDirectoryLength || taken != 2 + request.path.size()) {
    std::abort();
  }
  mirror::StartCommand command = mirror::MakeStartCommand(request.path, 9);
  if (command.directory.empty() || command.directory.back() != '/' ||
      command.program != command.directory + "bin/vyragent" ||
      command.directory.compare(0, command.requested.size(), command.requested) != 0) {
    std::abort();
  }
  return 0;
}
