#!/usr/bin/env bash
# The page's checks: lint, type-check and unit tests (Vitest), then the browser tests
# (playwright-core driving Debian's Chromium) against the real backend with the page embedded.
# Installs Chromium through scripts/install-deps.sh and builds what it needs; safe to run again.
# ZARN_BUILD_DIR picks the CMake build folder to use (default: build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build-ui.sh"
cd "$root/ui"

status=0
echo "== lint"; npx eslint . || status=1
echo "== type-check"; npx tsc --noEmit -p tsconfig.json || status=1
echo "== unit tests"; npx vitest run || status=1

# The backend must embed the page just built: configuring again makes CMake pick up ui/dist.
build_dir="${ZARN_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build_dir" > "$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
rm -f "$build_dir.configure.log"
targets=(zarn-desk)
if cmake --build "$build_dir" --target help | grep -q 'zarn-fake-server'; then
  targets+=(zarn-fake-server)
fi
cmake --build "$build_dir" --target "${targets[@]}" -j2

echo "== browser tests (screenshots in build/e2e-shots/)"
ZARN_BUILD_DIR="$build_dir" npx vitest run --config vitest.e2e.config.ts || status=1
exit $status
