#!/usr/bin/env bash
# Builds the programs and starts the agent in console mode on the demo
# configuration (loopback port 2188; status and console files under run/;
# the host's instances from demo/catalog).
# Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zanagent
mkdir -p run
eval "$(scripts/demo-mirror.sh)"
export ZAN_AGENT_CONFIG_FILE="$top/demo/zanagent.conf"
export ZAN_AGENT_STATUS_FILE="$top/run/zanagent.status"
# The instances and URL handlers the component runtime reports.
export QUARNCOM_CATALOG="$top/demo/catalog"
echo "zanagent listening on 127.0.0.1:2188; try: printf ZAN1STATUSAP | socat - TCP:127.0.0.1:2188 | od -c"
exec build/default/agent/zanagent -c
