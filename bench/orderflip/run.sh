#!/usr/bin/env bash
# orderflip on a database of about 1 GiB of 4096-byte blocks in /dev/shm,
# unencrypted and encrypted, against references run on the same file in the
# same rounds: cp (a copy of the file) for both, and "openssl enc
# -aes-256-cbc -nopad" (one CBC chain over the whole file, same key) for the
# encrypted one.
#
#   bench/orderflip/run.sh [BUILD_DIR]   (default $ZAN_BENCH_BUILD or build/bench, Release)
#   SIZE_MIB=256 RUNS=5 bench/orderflip/run.sh
#
# Every round runs each command once, so the ratios of one round come from
# the same moment of a busy machine; the ratio printed is the median over
# the rounds of orderflip's time over the reference's (1.00: as fast as the
# reference, 2.00: twice its time). orderflip runs in the toggle form, so
# successive rounds convert the file back and forth.
#
# orderflip keeps a progress record beside the file and syncs each window
# (see its manual). Its cost shows against orderflip_unguarded, measured in
# the same rounds: the same program with a progress guard that writes and
# syncs nothing before a write (it still starts each write towards the disk
# and syncs the file at the end). ORDERFLIP_BASELINE names a build from
# before the record, measured the same way with a sync of the file at its
# end.
# BENCH_DIR puts the files on another file system: /dev/shm shows the
# record's extra copying alone, a directory on disk its syncs as well.
#
#   environment: SIZE_MIB (1024), RUNS (5), ORDERFLIP_BASELINE, BENCH_DIR (/dev/shm)
source "$(dirname "$0")/../common.sh"
build=${1:-${ZAN_BENCH_BUILD:-$bench_top/build/bench}}
size=${SIZE_MIB:-1024}
runs=${RUNS:-5}
bench_need awk openssl
bench_build orderflip orderflip_unguarded dbgen
orderflip=$build/tools/orderflip/orderflip
unguarded=$build/bench/unguarded/orderflip_unguarded
dbgen=$build/tests/dbgen/dbgen

baseline=${ORDERFLIP_BASELINE:-}
where=${BENCH_DIR:-/dev/shm}
dir=$(mktemp -d "$where/orderflip_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$dbgen" --size-mib "$size" --seed 7 "$dir/plain.dat" >/dev/null
"$dbgen" --size-mib "$size" --seed 7 --key "$key" --key-id BENCHKEY \
  --keyfile "$dir/keys" --user bench --password benchpw "$dir/enc.dat" >/dev/null
bytes=$(stat -c %s "$dir/plain.dat")

# The cipher work of an encrypted conversion is spread over the processors
# this process may use (at most 16); the multi-lane cipher runs 8 chains
# side by side where the processor has AES-NI, else 1.
threads=$(nproc)
((threads > 16)) && threads=16
lanes=1
grep -qw aes /proc/cpuinfo && lanes=8

# Runs "$@" quietly and prints "wall cpu" seconds (cpu = user + system).
measure() {
  local TIMEFORMAT='%R %U %S' t
  # What the commands before left to write goes to the disk first.
  sync
  t=$({ time "$@" >/dev/null 2>"$dir/stderr"; } 2>&1) ||
    { cat "$dir/stderr" >&2; bench_fail "$(basename "$1") failed"; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$t"
}
copy() { cp "$dir/plain.dat" "$dir/copy.dat" && rm -f "$dir/copy.dat"; }
ossl() {
  openssl enc -aes-256-cbc -nopad -K "$key" -iv 00000000000000000000000000000000 \
    -in "$dir/enc.dat" -out "$dir/ossl.dat" && rm -f "$dir/ossl.dat"
}
flip_plain() { "$orderflip" "$dir/plain.dat"; }
flip_enc() { printf '%s\nbench\nbenchpw\n' "$dir/keys" | "$orderflip" "$dir/enc.dat"; }
ung_plain() { "$unguarded" "$dir/plain.dat"; }
ung_enc() { printf '%s\nbench\nbenchpw\n' "$dir/keys" | "$unguarded" "$dir/enc.dat"; }
base_plain() { "$baseline" "$dir/plain.dat" && sync -d "$dir/plain.dat"; }
base_enc() {
  printf '%s\nbench\nbenchpw\n' "$dir/keys" | "$baseline" "$dir/enc.dat" && sync -d "$dir/enc.dat"
}
builds=("flip_plain flip_enc" "ung_plain ung_enc")
[[ -n $baseline ]] && builds+=("base_plain base_enc")
commands="copy ossl ${builds[*]}"
: >"$dir/times"
n=${#builds[@]}
for ((r = 1; r <= runs; r++)); do
  for what in copy ossl; do
    echo "$r $what $(measure "$what")" >>"$dir/times"
  done
  # The command that follows the references' gigabytes of writes is slower
  # (in system time too), whichever it is: two untimed flips of the
  # unguarded build (the file ends as it was) take that place, so that no
  # measured build pays for it.
  sync
  ung_plain >/dev/null 2>&1 && ung_plain >/dev/null 2>&1 || bench_fail "settling flips failed"
  # orderflip and the builds it is compared with take turns at coming
  # first, and every other round turns their order round, so that no build
  # always follows the same one.
  order=
  for ((k = 0; k < n; k++)); do
    if ((r % 2 == 0)); then order+=" ${builds[(r + k) % n]}"; else order+=" ${builds[(r - k + n) % n]}"; fi
  done
  for what in $order; do
    echo "$r $what $(measure "$what")" >>"$dir/times"
  done
done

awk -v bytes="$bytes" -v runs="$runs" -v threads="$threads" -v lanes="$lanes" \
  -v where="$where" -v commands="$commands" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ wall[$2, $1] = $3; cpu[$2, $1] = $4 }
END {
  mib = bytes / 1048576
  printf "database: %.0f MiB of 4096-byte blocks in %s, %d rounds; encrypted: %d threads, %d lanes\n",
    mib, where, runs, threads, lanes
  n = split(commands, order, " ")
  name["copy"] = "cp (reference)"; name["ossl"] = "openssl enc (reference)"
  name["flip_plain"] = "orderflip"; name["flip_enc"] = "orderflip (encrypted)"
  name["ung_plain"] = "unguarded"; name["ung_enc"] = "unguarded (encrypted)"
  name["base_plain"] = "baseline + sync"; name["base_enc"] = "baseline + sync (encrypted)"
  for (k = 1; k <= n; k++) {
    w = order[k]
    for (r = 1; r <= runs; r++) { a[r] = wall[w, r]; c[r] = cpu[w, r] }
    mw = median(a, runs); mc = median(c, runs)
    printf "%-26s median wall %7.3f s %8.1f MiB/s   cpu %7.3f s\n", name[w], mw, mib / mw, mc
  }
  for (r = 1; r <= runs; r++) {
    p[r] = wall["flip_plain", r] / wall["copy", r]
    e[r] = wall["flip_enc", r] / wall["copy", r]
    o[r] = wall["flip_enc", r] / wall["ossl", r]
  }
  printf "ratio orderflip / cp:               %.2f (median of the rounds)\n", median(p, runs)
  printf "ratio orderflip encrypted / cp:     %.2f\n", median(e, runs)
  printf "ratio orderflip encrypted / openssl enc: %.2f\n", median(o, runs)
  for (r = 1; r <= runs; r++) {
    up[r] = wall["flip_plain", r] / wall["ung_plain", r]
    ue[r] = wall["flip_enc", r] / wall["ung_enc", r]
  }
  printf "record with/without (unguarded):            %.2f (goal on disk at most 1.15: %s)\n",
    median(up, runs), median(up, runs) <= 1.15 ? "met" : "NOT met"
  printf "record with/without (unguarded), encrypted: %.2f (goal on disk at most 1.15: %s)\n",
    median(ue, runs), median(ue, runs) <= 1.15 ? "met" : "NOT met"
  if (n > 6) {
    for (r = 1; r <= runs; r++) {
      bp[r] = wall["flip_plain", r] / wall["base_plain", r]
      be[r] = wall["flip_enc", r] / wall["base_enc", r]
    }
    printf "ratio orderflip / (baseline + sync):            %.2f\n", median(bp, runs)
    printf "ratio orderflip / (baseline + sync), encrypted: %.2f\n", median(be, runs)
  }
}' "$dir/times"
