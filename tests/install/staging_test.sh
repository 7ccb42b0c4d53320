#!/usr/bin/env bash
# shellcheck disable=SC2016 # run paths hold a literal $ORIGIN
# Usage: staging_test.sh BUILD_DIR PREFIX
#
# Installs the build tree into a staging root (DESTDIR) and checks the files,
# their modes and run paths, the configuration file and the manual pages;
# then starts the installed agent from the staging root in console mode on
# the installed configuration (every key switched on at its default) and asks
# it for its status.
set -euo pipefail
source "$(dirname "$0")/common.sh"
enter_namespaces "$@"
build=$1
prefix=$2

stage=$(mktemp -d)
agent_pid=
cleanup() {
  # In console mode the worker outlives a killed parent: end it first.
  if [[ -n $agent_pid ]]; then
    pkill -KILL -P "$agent_pid" 2>/dev/null || true
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$stage"
}
trap cleanup EXIT

DESTDIR=$stage cmake --install "$build" >"$stage.log" 2>&1 || {
  cat "$stage.log"
  fail "cmake --install failed"
}
rm -f "$stage.log"
root=$stage$prefix
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
private=$root/$libdir/zan
if [[ $prefix == /usr ]]; then etc=$stage/etc unitdir=$stage/lib/systemd/system; else
  etc=$root/etc unitdir=$root/lib/systemd/system
fi

# Files and modes.
while read -r mode path; do
  expect_mode "$path" "$mode"
done <<EOT
755 $root/sbin/zanagent
755 $root/bin/orderflip
755 $root/bin/blockseal
644 $private/libsslserver.so
640 $etc/zanagent/zanagent.conf
644 $unitdir/zanagent.service
755 $root/libexec/zanagent/zanagent-pidfile
644 $root/share/man/man8/zanagent.8.gz
644 $root/share/man/man5/zanagent.conf.5.gz
644 $root/share/man/man1/orderflip.1.gz
644 $root/share/man/man1/blockseal.1.gz
644 $root/share/doc/zanagent/copyright
644 $root/share/doc/zanagent/changelog.gz
EOT
# No shared library on the global search path, no development link.
if find "$root/lib" "$root/$libdir" -maxdepth 1 -name '*.so*' | grep -q .; then
  fail "shared library on the global library path: $(find "$root/lib" "$root/$libdir" -maxdepth 1 -name '*.so*')"
fi
[[ ! -e $root/include ]] || fail "headers installed"

# Run paths: the agent finds the private directory relative to itself, the
# libraries find each other, and nothing points into the build tree.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
rp=$(runpath "$root/sbin/zanagent")
[[ $rp == '$ORIGIN/'* ]] || fail "zanagent run path is '$rp'"
[[ $(cd "$root/sbin/${rp#\$ORIGIN/}" && pwd) == "$(cd "$private" && pwd)" ]] ||
  fail "zanagent run path $rp does not lead to $private"
[[ $(runpath "$private/libsslserver.so") == '$ORIGIN' ]] || fail "libsslserver.so run path"
for f in "$root/sbin/zanagent" "$root/bin/orderflip" "$root/bin/blockseal" "$private"/*.so; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f keeps a run path into the build tree"
  fi
done
loaded=$(ldd "$root/sbin/zanagent" | sed -n 's/^[[:space:]]*libsslserver.so => \([^ ]*\) .*/\1/p')
[[ -n $loaded && $(realpath "$loaded") == $(realpath "$private/libsslserver.so") ]] ||
  fail "zanagent does not load the staged listener library: $(ldd "$root/sbin/zanagent")"
# The tools start from the staging root.
[[ $("$root/bin/orderflip" '?' || true) == *"Usage:  orderflip"* ]] || fail "orderflip does not start"
[[ $("$root/bin/blockseal" '?' 2>&1) == *"Interactive usage:  blockseal"* ]] ||
  fail "blockseal does not start"

# Configuration and manual pages.
check_config "$etc/zanagent/zanagent.conf"
for page in "$root"/share/man/man*/*.gz; do
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
  [[ -z $warnings ]] || fail "$page: $warnings"
done
grep -qx "ExecStart=$prefix/sbin/zanagent" "$unitdir/zanagent.service" ||
  fail "unit does not start $prefix/sbin/zanagent"

# The installed agent on the installed configuration, every line active.
work=$stage/run
mkdir "$work"
sed -e 's/^#\([a-z_.]*=\)/\1/' \
  -e "s|^agent_status_file=.*|agent_status_file=$work/status|" \
  -e "s|^console_file=.*|console_file=$work/console.log|" \
  "$etc/zanagent/zanagent.conf" >"$work/zanagent.conf"
[[ $(grep -c '^[a-z_.]*=' "$work/zanagent.conf") == "${#CONFIG_DEFAULTS[@]}" ]] ||
  fail "not every key was switched on"
cd /
ZAN_AGENT_CONFIG_FILE=$work/zanagent.conf "$root/sbin/zanagent" -c >"$work/out" 2>&1 &
agent_pid=$!
wait_for_port 2188 || fail "the staged agent does not listen on 2188: $(cat "$work/out")"
reply=$(status_reply_hex 2188)
[[ $reply == "$STATUS_REPLY_HEX" ]] || fail "status reply $reply"
grep -qx "pid=$agent_pid" "$work/status" || fail "status file: $(cat "$work/status")"
echo "staged install checked; agent answered from $root/sbin/zanagent"
