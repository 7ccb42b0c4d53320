#!/usr/bin/env bash
# Builds the Debian package of zanagent, orderflip and blockseal: a Release
# build installed under /usr (tree build/package, or $ZAN_PACKAGE_BUILD),
# packaged by CPack. Prints the path of the .deb on its last line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZAN_PACKAGE_BUILD:-$top/build/package}
[[ ${ZAN_SKIP_DEPS:-} == 1 ]] || scripts/install-deps.sh
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DZAN_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target zan_install_files
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/package/zanagent_*.deb
