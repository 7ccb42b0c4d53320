// Waiting for input with a time limit that needs no clock.
#ifndef ZAN_AGENT_WAIT_READABLE_H_
#define ZAN_AGENT_WAIT_READABLE_H_

#include <ctime>

// Waits until `fd` has something to read (bytes, end of stream or an error
// for the read to report) or `left` has run out, and takes the time waited
// off `left`: called again with the same `left`, the waits together never
// exceed the time it started with. A signal ends the wait early with `left`
// reduced accordingly (the caller decides whether to wait on). Returns 1
// when readable, 0 when `left` ran out, -1 on a signal or another failure
// of the wait (errno tells).
//
// The kernel keeps the account, so a connection process can bound its
// waits without reading the clock, whose pages it would otherwise have to
// map first.
int WaitReadable(int fd, timespec& left);

// `milliseconds` as a wait's time limit.
timespec MillisecondsLeft(long milliseconds);

#endif  // ZAN_AGENT_WAIT_READABLE_H_
