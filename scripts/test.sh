#!/usr/bin/env bash
# Builds everything and runs every test. With "asan" as argument, the same in
# the AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail
preset=${1:-default}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
