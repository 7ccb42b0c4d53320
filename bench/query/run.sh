#!/usr/bin/env bash
# Builds and runs the instance query benchmark: "ZAN1QUERYINS" exchanges per
# second with 1 and 100 catalogued instances against "ZAN1STATUSAP" on the
# same agent, 1 and 8 clients. Optional argument: seconds per measurement
# (default 3). Needs root (the agent's system log is captured in a private
# mount namespace; the agent sets up the arbiter's shared memory).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZAN_BENCH_BUILD:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target query_bench zanagent zan_spawn >/dev/null
"$build/bench/query/query_bench" "${1:-3}"
