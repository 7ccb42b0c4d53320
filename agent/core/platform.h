// The operating-system calls of the supervision loop, kept in one place.
#ifndef ZAN_AGENT_PLATFORM_H_
#define ZAN_AGENT_PLATFORM_H_

#include <sys/types.h>

// Sleeps for `seconds`; a signal cuts the sleep short.
void sleep_seconds(unsigned seconds);

// Sleeps for `seconds` unless `stop()` is true; a SIGTERM cuts the sleep
// short. SIGTERM is held back between the check and the sleep, so a signal
// that arrives just before the sleep still ends it at once.
void sleep_seconds_unless(unsigned seconds, bool (*stop)());

// Collects the worker if it has ended, without waiting. True when it has
// ended, when it cannot be waited for (it is not our child any more), or
// when it never started (pid <= 0).
bool worker_ended(pid_t pid);

// Kills the worker (SIGKILL) and collects it. Does nothing for pid <= 0,
// so that a worker that never started cannot turn into kill(-1).
void kill_worker(pid_t pid);

// Makes this process bind every symbol of every loaded library at start-up:
// unless that is so already, it runs the program again (same process, same
// arguments) with the dynamic loader told to bind at once, and returns in
// the new image with the environment as it was. Every connection process is
// a fork of the worker; lazily bound, each would look up and write, in its
// own copy of the tables, every library function the worker itself never
// called. Returns at once when the loader was told already, or when the
// program cannot be run again (it then runs lazily bound).
void bind_symbols_at_start(char** argv);

#endif  // ZAN_AGENT_PLATFORM_H_
