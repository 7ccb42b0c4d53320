// The operating-system calls of the supervision loop, kept in one place.
#ifndef ZAN_AGENT_PLATFORM_H_
#define ZAN_AGENT_PLATFORM_H_

#include <sys/types.h>

// Sleeps for `seconds`; a signal cuts the sleep short.
void sleep_seconds(unsigned seconds);

// Collects the worker if it has ended, without waiting. True when it has
// ended, when it cannot be waited for (it is not our child any more), or
// when it never started (pid <= 0).
bool worker_ended(pid_t pid);

// Kills the worker (SIGKILL) and collects it. Does nothing for pid <= 0,
// so that a worker that never started cannot turn into kill(-1).
void kill_worker(pid_t pid);

#endif  // ZAN_AGENT_PLATFORM_H_
