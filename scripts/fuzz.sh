#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan and UBSan on) in
# build/fuzz and runs one target, or each in turn.
usage() {
  cat <<'TEXT'
Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]

Builds the fuzz targets with clang in build/fuzz and fuzzes TARGET (default:
all targets, one after another) for SECONDS each (default 60).

A target is found by convention: every CTest test called NAME_fuzz_replay
whose command is its program followed by seed corpus directories (the form
zan_add_fuzz_replay in cmake/ZanFuzz.cmake writes). In this build the program
is linked with libFuzzer instead of the plain replay driver. Beside its
corpus, a target may keep NAME.dict (a libFuzzer dictionary) and NAME.options
(extra libFuzzer flags, one line) anywhere under fuzz/.

New inputs go to build/fuzz/corpus/NAME, crashes to build/fuzz/crashes/,
the log of each run to build/fuzz/logs/NAME.log. A crash input belongs in
the target's committed corpus once the fault is mended. Extra libFuzzer
flags can be given in FUZZ_FLAGS. Run as root, each target runs in a private
mount namespace with its own /dev/shm and without the system log socket.
Exit status: 0 when no target found anything, 1 otherwise, 2 for bad usage.
TEXT
}
set -euo pipefail
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
target=${1:-all}
seconds=${2:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/fuzz
cd "$top"

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
# The AES tables are computed at compile time, beyond clang's default budget.
flags+=" -fno-sanitize-recover=undefined -fconstexpr-steps=100000000"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DZAN_FUZZ_ENGINE=ON \
  -DZAN_WERROR=OFF -DZAN_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }

# The targets: every test called NAME_fuzz_replay; its program, a target of
# the same name, must be built before CTest can tell its command.
tests() {
  ctest --test-dir "$build" --show-only=json-v1 | jq -r "$1"
}
mapfile -t names < <(tests '.tests[].name | select(endswith("_fuzz_replay")) |
                            sub("_fuzz_replay$"; "")')
if [[ $target != all ]]; then
  if ! printf '%s\n' "${names[@]}" | grep -qx -- "$target"; then
    echo "unknown target: $target (known: ${names[*]})" >&2
    exit 2
  fi
  names=("$target")
fi
cmake --build "$build" --target "${names[@]/%/_fuzz_replay}" >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log" >&2; exit 1; }
# name <TAB> program <TAB> corpus directories (blank-separated)
mapfile -t found < <(tests '.tests[] | select(.name | endswith("_fuzz_replay")) |
  select(.command != null) |
  [(.name | sub("_fuzz_replay$"; "")), .command[0], (.command[1:] | join(" "))] | @tsv')

# Runs a command with a private /dev/shm and the system log socket hidden,
# when that is possible; as it is otherwise.
private() {
  if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
    unshare --mount --propagation private bash -c '
      mount -t tmpfs -o mode=1777 tmpfs /dev/shm
      if [ -S /dev/log ]; then mount --bind /dev/null /dev/log; fi
      exec "$@"' private "$@"
  else
    "$@"
  fi
}

mkdir -p "$build/crashes" "$build/logs"
status=0
printf '%-12s %14s %8s %8s %s\n' target executions seconds coverage result
for line in "${found[@]}"; do
  IFS=$'\t' read -r name program corpora <<<"$line"
  [[ $target == all || $target == "$name" ]] || continue
  work=$build/corpus/$name
  mkdir -p "$work"
  extra=()
  dict=$(find fuzz -name "$name.dict" | head -n 1)
  [[ -n $dict ]] && extra+=("-dict=$dict")
  options=$(find fuzz -name "$name.options" | head -n 1)
  [[ -n $options ]] && read -r -a more <"$options" && extra+=("${more[@]}")
  set +e
  # shellcheck disable=SC2086 # FUZZ_FLAGS and the corpus list are word lists
  private "$program" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=3 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$name-" \
    "${extra[@]}" ${FUZZ_FLAGS:-} "$work" $corpora >"$build/logs/$name.log" 2>&1
  rc=$?
  set -e
  log=$build/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  result=ok
  if [[ $rc != 0 ]]; then
    result="FOUND (exit $rc, see $log)"
    status=1
  fi
  printf '%-12s %14s %8s %8s %s\n' "$name" "${runs:-?}" "${time:-?}" "${cov:-?}" "$result"
done
exit $status
