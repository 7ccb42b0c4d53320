#!/usr/bin/env bash
# Builds and runs the arbiter benchmark: 3 groups of 20 members, each sending
# a KeepAlive every 100 ms and a Signal every second, against the real agent,
# and the same load against a plain loopback echo server as the reference.
# Optional argument: seconds of load (default 60). Needs root (the agent's
# system log is captured in a private mount namespace).
source "$(dirname "$0")/../common.sh"
build=${ZAN_BENCH_BUILD:-$bench_top/build/bench}
bench_need_root
bench_build arbiter_bench zanagent zan_spawn
"$build/bench/arbiter/arbiter_bench" "${1:-60}"
