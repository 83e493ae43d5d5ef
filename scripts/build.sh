#!/usr/bin/env bash
# Configures and builds into build/ (the page first when its sources are present). By default it
# installs every package and builds everything, tests included; with ZARN_APP_ONLY=1 it installs
# only what the app needs and builds only the app.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${ZARN_APP_ONLY:-}" == 1 ]]; then
  "$root/scripts/install-deps.sh" "$root/scripts/deps.txt"
  targets=(--target zarn-desk)
else
  "$root/scripts/install-deps.sh"
  targets=()
fi
if [[ -f "$root/ui/package.json" ]]; then
  "$root/scripts/build-ui.sh"
fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$root/build.log.tmp" 2>&1 || { cat "$root/build.log.tmp"; exit 1; }
rm -f "$root/build.log.tmp"
cmake --build "$root/build" -j"$(nproc)" "${targets[@]}"
