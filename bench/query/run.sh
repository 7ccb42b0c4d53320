#!/usr/bin/env bash
# Builds and runs the instance query benchmark: "ZAN1QUERYINS" exchanges per
# second with 1 and 100 catalogued instances against "ZAN1STATUSAP" on the
# same agent, 1 and 8 clients. Optional argument: seconds per measurement
# (default 3). Needs root (the agent's system log is captured in a private
# mount namespace).
source "$(dirname "$0")/../common.sh"
build=${ZAN_BENCH_BUILD:-$bench_top/build/bench}
bench_need_root
bench_build query_bench zanagent zan_spawn
"$build/bench/query/query_bench" "${1:-3}"
