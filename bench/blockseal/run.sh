#!/usr/bin/env bash
# Throughput of blockseal encrypting and decrypting a database of about
# 1 GiB in /dev/shm, against "openssl enc -aes-256-cbc -nopad" over the same
# file with the same key in the same run. Prints the best of ROUNDS runs of
# each and the ratios (blockseal throughput / openssl throughput).
#
#   bench/blockseal/run.sh [BUILD_DIR]   (default $ZAN_BENCH_BUILD or build/bench, Release)
#   environment: BENCH_MB (1024), SIZE_INDEX (2: 8 KB blocks), ROUNDS (3)
source "$(dirname "$0")/../common.sh"
build=${1:-${ZAN_BENCH_BUILD:-$bench_top/build/bench}}
mb=${BENCH_MB:-1024}
index=${SIZE_INDEX:-2}
rounds=${ROUNDS:-3}

bench_need openssl awk
bench_build blockseal blockseal_benchprep
blockseal=$build/tools/blockseal/blockseal

work=$(mktemp -d /dev/shm/blockseal-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
db=$work/QUARN.DAT
key=$("$build/bench/blockseal/blockseal_benchprep" "$db" "$mb" "$index" "$work/key" bench benchpw)
iv=00000000000000000000000000000000
bytes=$(stat -c %s "$db")

# Runs "$@" quietly and appends "wall cpu" seconds (cpu = user + system) to
# the array named by $1.
measure() {
  local -n into=$1
  shift
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null 2>"$work/stderr"; } 2>&1) ||
    { cat "$work/stderr" >&2; bench_fail "$(basename "$1") failed"; }
  into+=("$(awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$t")")
}
# Best (smallest) wall time and CPU time of a series.
best_wall() { printf '%s\n' "$@" | awk '{ print $1 }' | sort -g | head -1; }
best_cpu() { printf '%s\n' "$@" | awk '{ print $2 }' | sort -g | head -1; }

ossl_enc=() ossl_dec=() bs_enc=() bs_dec=()
for ((r = 0; r < rounds; r++)); do
  rm -f "$work/db.enc" "$work/db.dec"
  measure ossl_enc openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$db" -out "$work/db.enc"
  measure ossl_dec openssl enc -d -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/db.enc" -out "$work/db.dec"
  rm -f "$work/db.enc"
  measure bs_enc "$blockseal" -dbfile "$db" -outkeyfile "$work/key" -outuser bench -outpass benchpw
  measure bs_dec "$blockseal" -dbfile "$db" -inkeyfile "$work/key" -inuser bench -inpass benchpw
  # The round trip must give back the database that openssl read.
  cmp -s "$db" "$work/db.dec" || bench_fail "blockseal round trip changed the database"
done

row() {  # name series...
  local name=$1
  shift
  awk -v n="$name" -v w="$(best_wall "$@")" -v c="$(best_cpu "$@")" -v b="$bytes" \
    'BEGIN { printf "%-26s wall %7.3f s %8.1f MiB/s   cpu %7.3f s\n", n, w, b / 1048576 / w, c }'
}
ratio() {  # name reference-series... -- measured-series...
  local name=$1 ref=() got=() side=ref
  shift
  for x in "$@"; do
    if [[ $x == -- ]]; then side=got; elif [[ $side == ref ]]; then ref+=("$x"); else got+=("$x"); fi
  done
  awk -v n="$name" -v rw="$(best_wall "${ref[@]}")" -v gw="$(best_wall "${got[@]}")" \
      -v rc="$(best_cpu "${ref[@]}")" -v gc="$(best_cpu "${got[@]}")" \
    'BEGIN { printf "ratio %-8s blockseal/openssl throughput: %.2f (wall), %.2f (cpu)\n", n, rw / gw, rc / gc }'
}
echo "database: $((bytes / 1048576)) MiB in /dev/shm, block size index $index, best of $rounds"
row "openssl enc (encrypt)" "${ossl_enc[@]}"
row "blockseal (encrypt)" "${bs_enc[@]}"
row "openssl enc -d (decrypt)" "${ossl_dec[@]}"
row "blockseal (decrypt)" "${bs_dec[@]}"
ratio encrypt "${ossl_enc[@]}" -- "${bs_enc[@]}"
ratio decrypt "${ossl_dec[@]}" -- "${bs_dec[@]}"
