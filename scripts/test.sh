#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration, desktop (under Xvfb), the page's
# own checks and the end-to-end browser tests. Installs what it needs; safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/build.sh"
# The real MCP servers the integration tests talk to, pinned in tests/mcp-servers.
"$root/scripts/npm-ci.sh" "$root/tests/mcp-servers"
status=0
# A private D-Bus session with a real, unlocked keyring for the credential-store tests.
dbus-run-session -- "$root/tests/support/with-keyring.sh" \
  ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 600 || status=1
if [[ -f "$root/ui/package.json" ]]; then
  "$root/scripts/test-ui.sh" || status=1
fi
# The Debian package: built, checked, installed, run and removed again.
"$root/scripts/check-package.sh" || status=1
exit $status
