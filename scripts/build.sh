#!/usr/bin/env bash
# Configures and builds everything into build/ (the page first when its sources are present).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
if [[ -f "$root/ui/package.json" ]]; then
  "$root/scripts/build-ui.sh"
fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$root/build.log.tmp" 2>&1 || { cat "$root/build.log.tmp"; exit 1; }
rm -f "$root/build.log.tmp"
cmake --build "$root/build" -j"$(nproc)"
