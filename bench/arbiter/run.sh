#!/usr/bin/env bash
# Builds and runs the arbiter benchmark: 3 groups of 20 members, each sending
# a KeepAlive every 100 ms and a Signal every second, against the real agent,
# and the same load against a plain loopback echo server as the reference.
# Optional argument: seconds of load (default 60). Needs root (the agent's
# system log is captured in a private mount namespace).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZAN_BENCH_BUILD:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target arbiter_bench zanagent zan_spawn >/dev/null
"$build/bench/arbiter/arbiter_bench" "${1:-60}"
