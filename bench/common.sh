# Sourced by every bench/*/run.sh: strict mode, a message instead of a
# silent exit when a step fails, checks for what a benchmark needs, and the
# Release build tree the benchmarks share.
set -Eeuo pipefail
bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_name="bench/$(basename "$(cd "$(dirname "$0")" && pwd)")"
trap 'echo "$bench_name: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

bench_fail() {
  trap - ERR
  echo "$bench_name: $*" >&2
  exit 1
}

# Stops unless every program named is on the PATH.
bench_need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null ||
      bench_fail "needs '$tool' (scripts/install-deps.sh installs the benchmarks' packages)"
  done
}

bench_need_root() {
  [[ $(id -u) == 0 ]] || bench_fail "needs root (the agent's system log is captured in a private mount namespace)"
}

# Configures (once) and builds the targets named in the Release tree
# $build: the first argument, else $ZAN_BENCH_BUILD, else build/bench. The
# compiler's output is shown only when a step fails.
bench_build() {
  local log
  if [[ ! -f $build/build.ninja ]]; then
    log=$(cmake -S "$bench_top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZAN_BUILD_BENCH=ON 2>&1) || { echo "$log" >&2; bench_fail "configuring $build failed"; }
  fi
  log=$(cmake --build "$build" --target "$@" 2>&1) ||
    { echo "$log" >&2; bench_fail "building $* in $build failed"; }
}
