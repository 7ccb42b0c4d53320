#!/usr/bin/env bash
# Builds and runs the HTTP benchmark: requests per second of the agent's web
# server (its 404 and a URL handler's 200) under wrk with "Connection: close",
# 1 and 8 connections, beside a minimal fork-per-connection server that
# answers the same bytes (bare, and linked against the agent's libraries),
# in the same run. Optional argument: seconds per
# measurement (default 5). Needs root (the agent's system log is captured in
# a private mount namespace) and wrk.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZAN_BENCH_BUILD:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target http_bench http_reference_server http_reference_server_linked zanagent \
  zan_spawn >/dev/null
"$build/bench/http/http_bench" "$build/bench/http/http_reference_server" \
  "$build/bench/http/http_reference_server_linked" "${1:-5}"
