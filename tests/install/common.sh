# shellcheck shell=bash disable=SC2034
# Helpers shared by the install tests (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the calling script again in private network and mount namespaces with
# its own /dev/shm, unless it already runs there.
enter_namespaces() {
  if [[ -z ${ZAN_INSTALL_TEST_NS:-} ]]; then
    ZAN_INSTALL_TEST_NS=1 exec unshare --net --mount --propagation private \
      bash "$0" "$@"
  fi
  ip link set lo up
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
}

# expect_mode PATH MODE: PATH is a regular file with permission bits MODE.
expect_mode() {
  [[ -f $1 ]] || fail "missing file $1"
  local mode
  mode=$(stat -c %a "$1")
  [[ $mode == "$2" ]] || fail "$1 has mode $mode, expected $2"
}

# The agent's configuration keys and their defaults; the installed file must
# list each as a comment line "#key=default".
CONFIG_DEFAULTS=(
  "agent_status_file=/var/run/zanagent.status"
  "console_file=/var/log/zanagent_console.log"
  "privileges.user=zanagent"
  "privileges.group=zanagent"
  "advertiser.enabled=false"
  "advertiser.refresh_ms="
  "application_server.enabled=true"
  "application_server.port=2188"
  "application_server.interface_address=*"
  "secure_application_server.port=2189"
  "ssl.certificate_chain_file="
  "ssl.private_key_file="
  "ssl.private_key_password="
  "ssl.dh_parameters_file="
  "ssl.certificate_authority_file="
  "ssl.certificate_authority_path="
  "mirroring.enabled=true"
  "mirroring.console_logging_enabled=false"
  "http_server.enabled=true"
  "debug=false"
)

# check_config FILE: every key with its default, commented out, and nothing
# else set.
check_config() {
  local line
  for line in "${CONFIG_DEFAULTS[@]}"; do
    grep -qxF "#$line" "$1" || fail "$1 lacks the line #$line"
  done
  if grep -v '^#' "$1" | grep -q .; then
    fail "$1 sets keys: $(grep -v '^#' "$1" | grep .)"
  fi
}

# The 29-byte status reply: version 1, size format 2, two items.
STATUS_REPLY_HEX="01020200070056657273696f6e0e00323031352e322e352e3935332e31"

# status_reply_hex PORT: the bytes the agent on 127.0.0.1:PORT answers to the
# status token, in hexadecimal.
status_reply_hex() {
  printf ZAN1STATUSAP | socat -t5 -T5 - "TCP:127.0.0.1:$1" | od -An -tx1 -v | tr -d ' \n'
}

# wait_for_port PORT: up to 10 s for a listener on 127.0.0.1:PORT.
wait_for_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
