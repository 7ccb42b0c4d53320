#!/usr/bin/env bash
# Mirror remote control for the demo: one installation, run/demo-instance,
# holding the vyragent stand-in, registered in a fresh registry
# run/quarnsys/quarn.reg. Prints the environment the agent needs; demo.sh
# sources its output. Run as root: the agent trusts only a registry owned
# by root and writable by nobody else.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --build --preset default --target vyragent regwrite >&2
instance="$top/run/demo-instance"
mkdir -p "$instance/bin" "$instance/mgr" run/quarnsys
install -m 0755 build/default/platform/vyragent/vyragent "$instance/bin/vyragent"
rm -f run/quarnsys/quarn.reg
build/default/agent/registry/regwrite run/quarnsys demo="$instance"
chmod 0644 run/quarnsys/quarn.reg
echo "export QUARNSYS=$top/run/quarnsys/"
echo "export VYRAGENT_RECORD=$top/run/vyragent.record"
