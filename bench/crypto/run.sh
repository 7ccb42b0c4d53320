#!/usr/bin/env bash
# Builds and runs the encryption benchmark: ours against OpenSSL in the same
# run, printing the ratios. Optional argument: seconds per CBC measurement
# round (default 0.25; five rounds each). Set ZAN_BENCH_TABLE=1 to force the table-driven AES path.
source "$(dirname "$0")/../common.sh"
build=${ZAN_BENCH_BUILD:-$bench_top/build/bench}
bench_build crypto_bench
args=("${1:-0.25}")
if [[ "${ZAN_BENCH_TABLE:-0}" == 1 ]]; then args+=(table); fi
"$build/bench/crypto/crypto_bench" "${args[@]}"
