// How many memory mappings a process has: what a fork copies one by one
// and an exit takes down one by one.
#ifndef ZAN_BENCH_MAPPINGS_H_
#define ZAN_BENCH_MAPPINGS_H_

#include <sys/types.h>

namespace zan_bench {

// The mappings of process `pid` (the lines of /proc/PID/maps), or -1 when
// they cannot be read.
int MappingCount(pid_t pid);

}  // namespace zan_bench

#endif  // ZAN_BENCH_MAPPINGS_H_
