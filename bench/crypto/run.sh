#!/usr/bin/env bash
# Builds and runs the encryption benchmark: ours against OpenSSL in the same
# run, printing the ratios. Optional argument: seconds per CBC measurement
# round (default 0.25; five rounds each). Set ZAN_BENCH_TABLE=1 to force the table-driven AES path.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZAN_BENCH_BUILD:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target crypto_bench >/dev/null
args=("${1:-0.25}")
if [[ "${ZAN_BENCH_TABLE:-0}" == 1 ]]; then args+=(table); fi
"$build/bench/crypto/crypto_bench" "${args[@]}"
