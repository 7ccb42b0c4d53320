#!/usr/bin/env bash
# blockseal encrypting, re-encrypting and decrypting a database of about
# 1 GiB in /dev/shm, against cp of the same file and "openssl enc
# -aes-256-cbc -nopad" (one serial CBC chain) over it with the same key, all
# in the same run. Prints the median of ROUNDS runs of each, blockseal's time
# as a multiple of cp's, its throughput over openssl's, and the AES path,
# lanes and threads blockseal used.
#
# blockseal keeps a progress record beside the file and syncs each batch
# (see its manual). Its cost shows against blockseal_unguarded, measured in
# the same rounds: the same program with a progress guard that writes and
# syncs nothing before a write (it still starts each write towards the disk
# and syncs the file at the end). BLOCKSEAL_BASELINE names a build from
# before the record, measured the same way, once as it is and once followed
# by a sync of the file. BENCH_DIR puts the files on another file system:
# /dev/shm shows the record's extra copying alone, a directory on disk the
# cost of its syncs as well. blockseal_sync_floor shows what the syncs cost
# at the least on that disk: the file overwritten with its own bytes in
# batches of 4 MiB, with and without a write and sync of a record of the
# batch's prints before each batch.
#
#   bench/blockseal/run.sh [BUILD_DIR]   (default $ZAN_BENCH_BUILD or build/bench, Release)
#   environment: BENCH_MB (1024), SIZE_INDEX (1: 4 KB blocks), ROUNDS (5),
#                BLOCKSEAL (another blockseal binary to measure, e.g. an older build),
#                BLOCKSEAL_BASELINE (a build without the progress record),
#                BENCH_DIR (/dev/shm)
source "$(dirname "$0")/../common.sh"
build=${1:-${ZAN_BENCH_BUILD:-$bench_top/build/bench}}
mb=${BENCH_MB:-1024}
index=${SIZE_INDEX:-1}
rounds=${ROUNDS:-5}

bench_need openssl awk cmp cp
bench_build blockseal blockseal_benchprep blockseal_unguarded blockseal_sync_floor
blockseal=${BLOCKSEAL:-$build/tools/blockseal/blockseal}
unguarded=$build/bench/unguarded/blockseal_unguarded
floor=$build/bench/blockseal/blockseal_sync_floor
prep=$build/bench/blockseal/blockseal_benchprep

baseline=${BLOCKSEAL_BASELINE:-}
work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/blockseal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
db=$work/QUARN.DAT
key=$("$prep" "$db" "$mb" "$index" "$work/key" bench benchpw "$work/key2")
read -r path lanes threads < <("$prep" --engine)
iv=00000000000000000000000000000000
bytes=$(stat -c %s "$db")

# Runs "$@" quietly and appends "wall cpu" seconds (cpu = user + system) to
# the array named by $1.
measure() {
  local -n into=$1
  shift
  local TIMEFORMAT='%R %U %S' t
  # What the commands before left to write goes to the disk first, so that
  # no command pays for another's writes.
  sync
  t=$({ time "$@" >/dev/null 2>"$work/stderr"; } 2>&1) ||
    { cat "$work/stderr" >&2; bench_fail "$(basename "$1") failed"; }
  into+=("$(awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$t")")
}
# Median of column $1 of the series that follows.
median() {
  local col=$1
  shift
  printf '%s\n' "$@" | awk -v c="$col" '{ print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cp_t=() ossl_enc=() ossl_dec=() bs_enc=() bs_re=() bs_dec=() ung_enc=() ung_re=() ung_dec=()
floor_bare=() floor_sync=()
base_enc=() base_re=() base_dec=() sync_enc=() sync_re=() sync_dec=()
durable() { "$@" && sync -d "$db"; }
in_key=(-inkeyfile "$work/key" -inuser bench -inpass benchpw)
out_key=(-outkeyfile "$work/key" -outuser bench -outpass benchpw)
# blockseal's three runs, then the database is checked.
run_blockseal() {
  measure bs_enc "$blockseal" -dbfile "$db" "${out_key[@]}"
  measure bs_re "$blockseal" -dbfile "$db" "${in_key[@]}" -outkeyfile "$work/key2" -outuser bench -outpass benchpw
  measure bs_dec "$blockseal" -dbfile "$db" -inkeyfile "$work/key2" -inuser bench -inpass benchpw
  # The round trip must give back the database as it was.
  cmp -s "$db" "$work/copy" || bench_fail "blockseal round trip changed the database"
}
run_unguarded() {
  measure ung_enc "$unguarded" -dbfile "$db" "${out_key[@]}"
  measure ung_re "$unguarded" -dbfile "$db" "${in_key[@]}" -outkeyfile "$work/key2" -outuser bench -outpass benchpw
  measure ung_dec "$unguarded" -dbfile "$db" -inkeyfile "$work/key2" -inuser bench -inpass benchpw
  cmp -s "$db" "$work/copy" || bench_fail "the unguarded build's round trip changed the database"
}
# The floor's two runs, in turns at coming first ($1: the round).
run_floor() {
  if (($1 % 2 == 0)); then
    measure floor_bare "$floor" "$db" 4 0 "$work/floor.record"
    measure floor_sync "$floor" "$db" 4 1 "$work/floor.record"
  else
    measure floor_sync "$floor" "$db" 4 1 "$work/floor.record"
    measure floor_bare "$floor" "$db" 4 0 "$work/floor.record"
  fi
}
run_baseline() {
  measure base_enc "$baseline" -dbfile "$db" "${out_key[@]}"
  measure base_re "$baseline" -dbfile "$db" "${in_key[@]}" -outkeyfile "$work/key2" -outuser bench -outpass benchpw
  measure base_dec "$baseline" -dbfile "$db" -inkeyfile "$work/key2" -inuser bench -inpass benchpw
  cmp -s "$db" "$work/copy" || bench_fail "the baseline's round trip changed the database"
  # The same with the file made durable at the end (what the record
  # guarantees at every batch): the cost of durability alone.
  measure sync_enc durable "$baseline" -dbfile "$db" "${out_key[@]}"
  measure sync_re durable "$baseline" -dbfile "$db" "${in_key[@]}" -outkeyfile "$work/key2" -outuser bench -outpass benchpw
  measure sync_dec durable "$baseline" -dbfile "$db" -inkeyfile "$work/key2" -inuser bench -inpass benchpw
}
builds=(run_blockseal run_unguarded)
[[ -z $baseline ]] || builds+=(run_baseline)
n=${#builds[@]}
for ((r = 0; r < rounds; r++)); do
  measure cp_t cp "$db" "$work/copy"
  measure ossl_enc openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$db" -out "$work/db.enc"
  measure ossl_dec openssl enc -d -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/db.enc" -out "$work/db.dec"
  cmp -s "$work/copy" "$work/db.dec" || bench_fail "openssl round trip changed the database"
  # The floor overwrites the whole file twice: it goes with the references.
  run_floor "$r"
  # The command that follows those writes is slower (in system time too),
  # whichever it is: an untimed round trip of the unguarded build takes
  # that place, so that no measured build pays for it.
  sync
  "$unguarded" -dbfile "$db" "${out_key[@]}" >/dev/null 2>&1 &&
    "$unguarded" -dbfile "$db" "${in_key[@]}" >/dev/null 2>&1 ||
    bench_fail "the unguarded build's settling round trip failed"
  # blockseal and the builds it is compared with take turns at coming first
  # after the references (whose gigabytes of writes slow whatever follows
  # them), and at following each other: every other round turns the order
  # round, so that no build always follows the same one.
  for ((k = 0; k < n; k++)); do
    if ((r % 2 == 0)); then "${builds[(r + k) % n]}"; else "${builds[(r - k + n) % n]}"; fi
  done
  # Removed after blockseal's runs: on a disk, freeing gigabytes goes on
  # after rm returns, and would slow whatever runs next.
  rm -f "$work/copy" "$work/db.enc" "$work/db.dec"
done

mcp=$(median 1 "${cp_t[@]}")
row() {  # name series...
  local name=$1
  shift
  awk -v n="$name" -v w="$(median 1 "$@")" -v c="$(median 2 "$@")" -v b="$bytes" -v cp="$mcp" \
    'BEGIN { printf "%-26s wall %7.3f s %8.1f MiB/s   cpu %7.3f s   %5.2f x cp\n", n, w, b / 1048576 / w, c, w / cp }'
}
goal() {  # name limit series...
  local name=$1 limit=$2
  shift 2
  awk -v n="$name" -v w="$(median 1 "$@")" -v cp="$mcp" -v l="$limit" \
    'BEGIN { printf "goal %-11s at most %.1f x cp: %.2f -> %s\n", n, l, w / cp, w / cp <= l ? "met" : "NOT met" }'
}
vs_openssl() {  # name openssl-series... -- blockseal-series...
  local name=$1 ref=() got=() side=ref
  shift
  for x in "$@"; do
    if [[ $x == -- ]]; then side=got; elif [[ $side == ref ]]; then ref+=("$x"); else got+=("$x"); fi
  done
  awk -v n="$name" -v rw="$(median 1 "${ref[@]}")" -v gw="$(median 1 "${got[@]}")" \
    'BEGIN { printf "ratio %-8s blockseal/openssl throughput: %.2f\n", n, rw / gw }'
}
echo "database: $((bytes / 1048576)) MiB of $((2048 << index))-byte blocks in ${BENCH_DIR:-/dev/shm}, median of $rounds"
if [[ -n ${BLOCKSEAL:-} ]]; then
  echo "blockseal: $BLOCKSEAL (this tree's blockseal would use $path, $lanes lanes, $threads threads)"
else
  echo "blockseal: $path, $lanes lanes, $threads threads"
fi
row "cp (reference)" "${cp_t[@]}"
row "openssl enc (encrypt)" "${ossl_enc[@]}"
row "openssl enc -d (decrypt)" "${ossl_dec[@]}"
row "blockseal encrypt" "${bs_enc[@]}"
row "blockseal re-encrypt" "${bs_re[@]}"
row "blockseal decrypt" "${bs_dec[@]}"
vs_openssl encrypt "${ossl_enc[@]}" -- "${bs_enc[@]}"
vs_openssl decrypt "${ossl_dec[@]}" -- "${bs_dec[@]}"
goal encrypt 1.5 "${bs_enc[@]}"
goal decrypt 1.3 "${bs_dec[@]}"
goal re-encrypt 1.8 "${bs_re[@]}"
# Prints "LABEL: ratio" of the medians of two series, and with a limit
# whether the ratio is within it.
ratio() {  # label limit-or-"" with-series... -- without-series...
  local label=$1 limit=$2 with=() without=() side=with
  shift 2
  for x in "$@"; do
    if [[ $x == -- ]]; then side=without; elif [[ $side == with ]]; then with+=("$x"); else without+=("$x"); fi
  done
  awk -v n="$label" -v a="$(median 1 "${with[@]}")" -v b="$(median 1 "${without[@]}")" -v l="$limit" \
    'BEGIN { printf "%s: %.2f", n, a / b; if (l != "") printf " (goal on disk at most %s: %s)", l, a / b <= l ? "met" : "NOT met"; print "" }'
}
echo "unguarded (no record writes or syncs): $unguarded"
row "unguarded encrypt" "${ung_enc[@]}"
row "unguarded re-encrypt" "${ung_re[@]}"
row "unguarded decrypt" "${ung_dec[@]}"
ratio "record encrypt    with/without" 1.15 "${bs_enc[@]}" -- "${ung_enc[@]}"
ratio "record re-encrypt with/without" 1.15 "${bs_re[@]}" -- "${ung_re[@]}"
ratio "record decrypt    with/without" 1.15 "${bs_dec[@]}" -- "${ung_dec[@]}"
row "overwrite, 4 MiB batches" "${floor_bare[@]}"
row "... with a record sync each" "${floor_sync[@]}"
ratio "record syncs at the least  with/without" "" "${floor_sync[@]}" -- "${floor_bare[@]}"
if [[ -n $baseline ]]; then
  echo "baseline (no progress record): $baseline"
  row "baseline encrypt" "${base_enc[@]}"
  row "baseline re-encrypt" "${base_re[@]}"
  row "baseline decrypt" "${base_dec[@]}"
  row "baseline encrypt + sync" "${sync_enc[@]}"
  row "baseline re-encrypt + sync" "${sync_re[@]}"
  row "baseline decrypt + sync" "${sync_dec[@]}"
  ratio "blockseal/baseline encrypt" "" "${bs_enc[@]}" -- "${base_enc[@]}"
  ratio "blockseal/baseline re-encrypt" "" "${bs_re[@]}" -- "${base_re[@]}"
  ratio "blockseal/baseline decrypt" "" "${bs_dec[@]}" -- "${base_dec[@]}"
  ratio "blockseal/(baseline + sync) encrypt" "" "${bs_enc[@]}" -- "${sync_enc[@]}"
  ratio "blockseal/(baseline + sync) re-encrypt" "" "${bs_re[@]}" -- "${sync_re[@]}"
  ratio "blockseal/(baseline + sync) decrypt" "" "${bs_dec[@]}" -- "${sync_dec[@]}"
fi
