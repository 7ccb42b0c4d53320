#!/usr/bin/env bash
# Builds and runs the status benchmark: completed "ZAN1STATUSAP" exchanges per
# second and p50/p99 latency with 1 and 8 concurrent clients, the real agent
# against a minimal fork-per-connection server built here (bare, and linked
# against the agent's libraries) and socat forking per connection, in the
# same run. Optional argument:
# seconds per measurement (default 3). Needs root (the agent's system log is
# captured in a private mount namespace) and socat.
source "$(dirname "$0")/../common.sh"
build=${ZAN_BENCH_BUILD:-$bench_top/build/bench}
bench_need_root
bench_need socat
bench_build status_bench status_reference_server status_reference_server_linked zanagent zan_spawn
"$build/bench/status/status_bench" "$build/bench/status/status_reference_server" \
  "$build/bench/status/status_reference_server_linked" "${1:-3}"
