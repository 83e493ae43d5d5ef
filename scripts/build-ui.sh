#!/usr/bin/env bash
# Builds the page into ui/dist, which the C++ build embeds into the binary. Installs the locked
# dependencies with `npm ci` when package-lock.json changed, and skips the build when no input
# of the page changed since the last one. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ui="$root/ui"
cd "$ui"

if ! command -v npm > /dev/null; then
  echo "build-ui: npm is needed (Node.js 20.19 or newer)" >&2
  exit 1
fi

hash_of() { sha256sum "$@" | sha256sum | cut -d' ' -f1; }

lock_sum="$(hash_of package-lock.json package.json)"
lock_stamp="node_modules/.zarn-lock-stamp"
if [[ ! -f "$lock_stamp" || "$(cat "$lock_stamp")" != "$lock_sum" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > "$lock_stamp"
fi

mapfile -t inputs < <(find src public index.html vite.config.ts tsconfig.json package-lock.json -type f | LC_ALL=C sort)
build_sum="$(hash_of "${inputs[@]}")"
build_stamp="node_modules/.zarn-build-stamp"
if [[ -f dist/index.html && -f "$build_stamp" && "$(cat "$build_stamp")" == "$build_sum" ]]; then
  echo "build-ui: ui/dist is up to date"
  exit 0
fi
npx vite build --logLevel warn
echo "$build_sum" > "$build_stamp"
echo "build-ui: built ui/dist"
