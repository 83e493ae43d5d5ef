#!/usr/bin/env bash
# Installs a folder's locked npm packages with `npm ci`, only when node_modules is missing or
# package.json / package-lock.json changed since the last install. Safe to run again.
# Usage: scripts/npm-ci.sh DIR
set -euo pipefail
dir="${1:?usage: npm-ci.sh DIR}"
cd "$dir"
if ! command -v npm > /dev/null; then
  echo "npm-ci: npm is needed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
lock_sum="$(sha256sum package-lock.json package.json | sha256sum | cut -d' ' -f1)"
stamp="node_modules/.zarn-lock-stamp"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > "$stamp"
fi
