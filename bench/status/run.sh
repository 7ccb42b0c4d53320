#!/usr/bin/env bash
# Builds and runs the status benchmark: completed "ZAN1STATUSAP" exchanges per
# second and p50/p99 latency with 1 and 8 concurrent clients, the real agent
# against socat forking per connection, in the same run. Optional argument:
# seconds per measurement (default 3). Needs root (the agent's system log is
# captured in a private mount namespace) and socat.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZAN_BENCH_BUILD:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target status_bench zanagent zan_spawn >/dev/null
"$build/bench/status/status_bench" "${1:-3}"
