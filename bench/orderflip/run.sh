#!/usr/bin/env bash
# orderflip throughput on a database of about 1 GiB in /dev/shm, unencrypted
# and encrypted, against cp of the same file in the same run.
#
#   bench/orderflip/run.sh [BUILD_DIR]   (default $ZAN_BENCH_BUILD or build/bench, Release)
#   SIZE_MIB=256 RUNS=3 bench/orderflip/run.sh
#
# Each figure is the best of RUNS runs; orderflip runs in the toggle form, so
# successive runs convert the file back and forth. The ratio is orderflip's
# throughput over cp's (1.0: as fast as copying the file).
source "$(dirname "$0")/../common.sh"
build=${1:-${ZAN_BENCH_BUILD:-$bench_top/build/bench}}
size=${SIZE_MIB:-1024}
runs=${RUNS:-3}
bench_need awk
bench_build orderflip dbgen
orderflip=$build/tools/orderflip/orderflip
dbgen=$build/tests/dbgen/dbgen

dir=$(mktemp -d /dev/shm/orderflip_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$dbgen" --size-mib "$size" --seed 7 "$dir/plain.dat" >/dev/null
"$dbgen" --size-mib "$size" --seed 7 --key "$key" --key-id BENCHKEY \
  --keyfile "$dir/keys" --user bench --password benchpw "$dir/enc.dat" >/dev/null
bytes=$(stat -c %s "$dir/plain.dat")

now() { date +%s.%N; }
best() {  # best of $runs runs of the command given
  local best="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$@" || { cat "$dir/stderr" >&2 2>/dev/null; bench_fail "$* failed"; }
    t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    best=$(awk -v t="$t" -v b="$best" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}
copy() { cp "$dir/plain.dat" "$dir/copy.dat" && rm -f "$dir/copy.dat"; }
flip_plain() { "$orderflip" "$dir/plain.dat" >/dev/null 2>"$dir/stderr"; }
flip_enc() { printf '%s\nbench\nbenchpw\n' "$dir/keys" | "$orderflip" "$dir/enc.dat" >/dev/null 2>"$dir/stderr"; }

t_cp=$(best copy)
t_plain=$(best flip_plain)
t_enc=$(best flip_enc)
awk -v bytes="$bytes" -v runs="$runs" -v cp="$t_cp" -v plain="$t_plain" -v enc="$t_enc" '
BEGIN {
  mib = bytes / 1048576
  printf "database: %.0f MiB of 4096-byte blocks in /dev/shm, best of %d runs\n", mib, runs
  printf "%-24s %8.3f s %9.1f MiB/s\n", "cp (reference)", cp, mib / cp
  printf "%-24s %8.3f s %9.1f MiB/s  ratio to cp %.2f\n", "orderflip", plain, mib / plain, cp / plain
  printf "%-24s %8.3f s %9.1f MiB/s  ratio to cp %.2f\n", "orderflip (encrypted)", enc, mib / enc,
    cp / enc
}'

