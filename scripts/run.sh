#!/usr/bin/env bash
# Builds the app and runs it: the desktop window when a display is present, otherwise the
# loopback web shell (open the printed URL in a browser). Extra arguments go to zarn-desk.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ZARN_APP_ONLY=1 "$root/scripts/build.sh" > /dev/null
# Lets the browser hand the sign-in callback (a zarn-desk:// link) back to the app.
"$root/scripts/install-desktop-entry.sh" "$root/build/zarn-desk" || echo "note: could not register the zarn-desk:// link handler" >&2
exec "$root/build/zarn-desk" "$@"
