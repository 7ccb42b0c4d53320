// One mirror-group member for the arbiter tests (see MemberProcess in
// ArbiterClient.h): connects to the agent and serves the test's commands
// on descriptor 3.
//
// Usage: arbiter_member PORT RECEIVE_BUFFER
#include <cstdio>
#include <cstdlib>

#include "ArbiterClient.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT RECEIVE_BUFFER\n", argv[0]);
    return 2;
  }
  try {
    zan_test::ServeMember(3, std::atoi(argv[1]), std::atoi(argv[2]));
  } catch (...) {
    return 3;
  }
}
