#!/usr/bin/env bash
# Usage: package_test.sh SOURCE_DIR
#
# Builds the Debian package with the README's command and checks its contents
# and lintian's verdict; then installs it for real in a private mount
# namespace whose /etc, /usr and /var are overlays on a scratch tmpfs (and
# /run, /dev/shm tmpfs of their own), so that nothing stays on the machine:
# the account, the enabled unit, the agent started as the unit starts it
# answering on its port under the zanagent account, removal and purge.
set -euo pipefail
source "$(dirname "$0")/common.sh"
top=$1

if [[ -z ${ZAN_INSTALL_TEST_NS:-} ]]; then
  # Outside the namespace: build and inspect the package.
  out=$(ZAN_SKIP_DEPS=1 "$top/scripts/package.sh" 2>&1) || {
    echo "$out"
    fail "scripts/package.sh failed"
  }
  deb=$(tail -n 1 <<<"$out")
  [[ -f $deb ]] || fail "no package: $out"

  contents=$(dpkg-deb -c "$deb" | awk '{print $1, $NF}')
  for entry in \
    "-rwxr-xr-x ./usr/sbin/zanagent" \
    "-rwxr-xr-x ./usr/bin/orderflip" \
    "-rwxr-xr-x ./usr/bin/blockseal" \
    "-rw-r----- ./etc/zanagent/zanagent.conf" \
    "-rw-r--r-- ./lib/systemd/system/zanagent.service" \
    "-rwxr-xr-x ./usr/libexec/zanagent/zanagent-pidfile" \
    "-rw-r--r-- ./usr/share/man/man8/zanagent.8.gz" \
    "-rw-r--r-- ./usr/share/man/man5/zanagent.conf.5.gz" \
    "-rw-r--r-- ./usr/share/man/man1/orderflip.1.gz" \
    "-rw-r--r-- ./usr/share/man/man1/blockseal.1.gz" \
    "-rw-r--r-- ./usr/share/doc/zanagent/copyright"; do
    grep -qxF -- "$entry" <<<"$contents" || fail "package lacks $entry: $contents"
  done
  grep -qE '^-rw-r--r-- \./usr/lib/[^ ]*/zan/libsslserver\.so$' <<<"$contents" ||
    fail "package lacks the listener library in its private directory"
  if grep -v '^d' <<<"$contents" | grep -qvE ' \./(usr/|etc/zanagent/|lib/systemd/system/)'; then
    fail "package has files elsewhere: $contents"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libssl3* && $depends == *libc6* && $depends == *adduser* ]] ||
    fail "dependencies not computed from the binaries: $depends"
  [[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles) == /etc/zanagent/zanagent.conf ]] ||
    fail "configuration is not a conffile"

  lint=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  echo "lintian: ${lint:-clean}"
  if grep -q '^E:' <<<"$lint"; then fail "lintian reports errors"; fi

  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  ZAN_INSTALL_TEST_NS=1 SCRATCH=$scratch DEB=$deb \
    unshare --net --mount --propagation private bash "$0" "$@"
  exit
fi

# Inside the namespace. Processes of this network namespace are the ones
# this test started; no zanagent of them outlives it.
netns=$(readlink /proc/self/ns/net)
our_agents() {
  local p
  for p in $(pgrep -x zanagent); do
    [[ $(readlink "/proc/$p/ns/net" 2>/dev/null) == "$netns" ]] && echo "$p"
  done
  return 0
}
trap 'kill -KILL $(our_agents) 2>/dev/null || true' EXIT
ip link set lo up
mount -t tmpfs tmpfs "$SCRATCH"
for d in etc usr var; do
  mkdir -p "$SCRATCH/$d/upper" "$SCRATCH/$d/work"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$SCRATCH/$d/upper,workdir=$SCRATCH/$d/work" "/$d"
done
mount -t tmpfs tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# Keep the agent's messages out of the machine's system log.
if [[ -e /dev/log ]]; then mount --bind /dev/null /dev/log; fi

getent passwd zanagent >/dev/null && fail "a zanagent account exists before the install"

dpkg -i "$DEB" >"$SCRATCH/dpkg.log" 2>&1 || {
  cat "$SCRATCH/dpkg.log"
  fail "dpkg -i failed"
}

# The system account and group.
IFS=: read -r _ _ uid gid _ _ shell < <(getent passwd zanagent) || fail "no zanagent user"
getent group zanagent >/dev/null || fail "no zanagent group"
[[ $(getent group zanagent | cut -d: -f3) == "$gid" ]] || fail "zanagent is not in its own group"
((uid < 1000)) || fail "zanagent is not a system account (uid $uid)"
[[ $shell == */nologin ]] || fail "zanagent has the shell $shell"

# Enabled, with a unit that the service manager accepts.
[[ -L /etc/systemd/system/multi-user.target.wants/zanagent.service ]] || fail "unit not enabled"
verify=$(systemd-analyze verify /lib/systemd/system/zanagent.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
check_config /etc/zanagent/zanagent.conf
man -w zanagent.conf >/dev/null || fail "man cannot find zanagent.conf(5)"

# Start the agent the way the unit does: ExecStart as root in a bare
# environment, then ExecStartPost, then PIDFile names the supervisor.
unit=/lib/systemd/system/zanagent.service
read -ra exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
read -ra exec_start_post <<<"$(sed -n 's/^ExecStartPost=//p' "$unit")"
pidfile=$(sed -n 's/^PIDFile=//p' "$unit")
cd /
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${exec_start[@]}" || fail "ExecStart failed"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${exec_start_post[@]}" || fail "ExecStartPost failed"
main_pid=$(cat "$pidfile")
[[ $(ps -o user= -p "$main_pid") == zanagent ]] || fail "supervisor $main_pid is not zanagent"
grep -q "^Uid:[[:space:]]*${uid}[[:space:]]*${uid}[[:space:]]*${uid}[[:space:]]*${uid}$" \
  "/proc/$main_pid/status" || fail "supervisor keeps another user id"
grep -qx daemonized=yes /var/run/zanagent.status || fail "status: $(cat /var/run/zanagent.status)"
wait_for_port 2188 || fail "nothing listens on 2188"
listener=$(ss -Hltnp "sport = :2188" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
[[ $(ps -o user= -p "$listener") == zanagent ]] || fail "the listener $listener is not zanagent"
reply=$(status_reply_hex 2188)
[[ $reply == "$STATUS_REPLY_HEX" ]] || fail "status reply $reply"

# Stop as the unit does (SIGTERM to the supervisor): it ends with its worker
# and empties the status file.
kill -TERM "$main_pid"
for ((i = 0; i < 100; i++)); do
  [[ -z $(our_agents) ]] && break
  sleep 0.1
done
[[ -z $(our_agents) ]] || fail "zanagent still runs after SIGTERM: $(ps -o pid,user,args -p "$(our_agents | paste -sd,)")"
[[ ! -s /var/run/zanagent.status ]] || fail "status file not emptied"

# Removal keeps the account and the configuration; purge deletes them.
dpkg -r zanagent >>"$SCRATCH/dpkg.log" 2>&1 || fail "dpkg -r failed"
getent passwd zanagent >/dev/null || fail "removal deleted the account"
[[ -f /etc/zanagent/zanagent.conf ]] || fail "removal deleted the configuration"
[[ ! -e /usr/sbin/zanagent ]] || fail "removal left the program"
dpkg -P zanagent >>"$SCRATCH/dpkg.log" 2>&1 || fail "dpkg -P failed"
getent passwd zanagent >/dev/null && fail "purge left the account"
getent group zanagent >/dev/null && fail "purge left the group"
[[ ! -e /etc/zanagent ]] || fail "purge left /etc/zanagent"
[[ ! -e /etc/systemd/system/multi-user.target.wants/zanagent.service ]] ||
  fail "purge left the unit enabled"
echo "package installed, started, removed and purged"
