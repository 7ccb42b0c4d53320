#!/usr/bin/env bash
# Throughput of blockseal encrypting and decrypting a database of about
# 1 GiB in /dev/shm, against "openssl enc -aes-256-cbc -nopad" over the same
# file with the same key in the same run. Prints the best of ROUNDS runs of
# each and the ratios (blockseal throughput / openssl throughput).
#
#   bench/blockseal/run.sh [BUILD_DIR]     (default: build/default)
#   environment: BENCH_MB (1024), SIZE_INDEX (2: 8 KB blocks), ROUNDS (3)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/default}
mb=${BENCH_MB:-1024}
index=${SIZE_INDEX:-2}
rounds=${ROUNDS:-3}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target blockseal blockseal_benchprep >/dev/null
blockseal=$build/tools/blockseal/blockseal

work=$(mktemp -d /dev/shm/blockseal-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
db=$work/QUARN.DAT
key=$("$build/bench/blockseal/blockseal_benchprep" "$db" "$mb" "$index" "$work/key" bench benchpw)
iv=00000000000000000000000000000000
bytes=$(stat -c %s "$db")

now() { date +%s%N; }
# Runs "$@" quietly and prints the elapsed nanoseconds.
elapsed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo $((t1 - t0))
}
best() { printf '%s\n' "$@" | sort -n | head -1; }

ossl_enc=() ossl_dec=() bs_enc=() bs_dec=()
for ((r = 0; r < rounds; r++)); do
  rm -f "$work/db.enc" "$work/db.dec"
  ossl_enc+=("$(elapsed openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$db" -out "$work/db.enc")")
  ossl_dec+=("$(elapsed openssl enc -d -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/db.enc" -out "$work/db.dec")")
  rm -f "$work/db.enc"
  bs_enc+=("$(elapsed "$blockseal" -dbfile "$db" -outkeyfile "$work/key" -outuser bench -outpass benchpw)")
  bs_dec+=("$(elapsed "$blockseal" -dbfile "$db" -inkeyfile "$work/key" -inuser bench -inpass benchpw)")
  # The round trip must give back the database that openssl read.
  cmp -s "$db" "$work/db.dec" || { echo "blockseal round trip changed the database" >&2; exit 1; }
done

report() {  # name ns
  awk -v n="$1" -v ns="$2" -v b="$bytes" 'BEGIN { printf "%-26s %8.3f s %9.1f MiB/s\n", n, ns / 1e9, b / 1048576 / (ns / 1e9) }'
}
echo "database: $((bytes / 1048576)) MiB, block size index $index, best of $rounds"
report "openssl enc (encrypt)" "$(best "${ossl_enc[@]}")"
report "blockseal (encrypt)" "$(best "${bs_enc[@]}")"
report "openssl enc -d (decrypt)" "$(best "${ossl_dec[@]}")"
report "blockseal (decrypt)" "$(best "${bs_dec[@]}")"
awk -v oe="$(best "${ossl_enc[@]}")" -v be="$(best "${bs_enc[@]}")" \
    -v od="$(best "${ossl_dec[@]}")" -v bd="$(best "${bs_dec[@]}")" \
    'BEGIN { printf "ratio encrypt (blockseal/openssl throughput): %.2f\nratio decrypt (blockseal/openssl throughput): %.2f\n", oe / be, od / bd }'
