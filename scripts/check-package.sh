#!/usr/bin/env bash
# The package as a user gets it: builds it (scripts/package.sh), has lintian check it, makes sure
# it holds no path of the build machine, installs it with apt-get, runs the installed program from
# a fresh home outside the source tree (--version, and the loopback page answering health_ping),
# then removes it again and checks that the user's ~/.zarn is left alone. Part of the test command.
# Needs root (it installs into this machine) and leaves the machine as it found it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deb="$("$root/scripts/package.sh" | tail -n 1)"
echo "== package: $deb"
if dpkg -s zarn-vezu > /dev/null 2>&1; then
  echo "check-package: zarn-vezu is already installed on this machine; not touching it" >&2
  exit 1
fi

echo "== lintian (errors fail; warnings and notes are listed)"
lintian --fail-on error --display-level '>=info' "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" > /dev/null 2>&1 || { echo "check-package: lintian reports errors" >&2; exit 1; }

echo "== no path of the build machine in the package"
if dpkg-deb -c "$deb" | awk '{print $6}' | grep -E "$root|/tmp/|/home/|/root/|/work/"; then
  echo "check-package: the package holds paths of the build machine" >&2
  exit 1
fi

installed=0
home="$(mktemp -d)"
out="$(mktemp)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2> /dev/null || true
  if [[ $installed == 1 ]]; then apt-get remove -y zarn-vezu > /dev/null 2>&1 || true; fi
  rm -rf "$home" "$out"
}
trap cleanup EXIT

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" > /dev/null
installed=1
expected="$(sed -n 's/^project(zarn_desk VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[[ "$(/usr/bin/zarn-desk --version)" == "zarn-desk $expected" ]] || { echo "check-package: --version says $(/usr/bin/zarn-desk --version), not $expected" >&2; exit 1; }
man -w zarn-desk > /dev/null || { echo "check-package: no manual page" >&2; exit 1; }

echo "== the installed program serves the page from a fresh home"
token="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# exec: the background job's pid is the program's own, so killing it ends the program and not
# only the shell around it.
(cd / && exec env -i PATH=/usr/bin:/bin HOME="$home" ZARN_WEB_TOKEN="$token" /usr/bin/zarn-desk --web --port 0 > "$out" 2>&1) &
pid=$!
url=""
for _ in $(seq 1 300); do
  url="$(grep -o 'http://127.0.0.1:[0-9]*' "$out" | head -n 1 || true)"
  [[ -n "$url" ]] && break
  kill -0 "$pid" 2> /dev/null || { cat "$out"; echo "check-package: the program ended" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$out"; echo "check-package: no address printed" >&2; exit 1; }
curl -fsS "$url/" | grep -q '<html' || { echo "check-package: the page is not served" >&2; exit 1; }
answer="$(curl -fsS -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{"args":null}' "$url/api/invoke/health_ping")"
grep -q '"ok":true' <<< "$answer" || { echo "check-package: health_ping answered $answer" >&2; exit 1; }
# A setting saved, so the user has a ~/.zarn that removing the package must leave alone.
curl -fsS -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"args":{"theme":"dark"}}' "$url/api/invoke/settings_save" | grep -q '"ok":true' || { echo "check-package: settings_save failed" >&2; exit 1; }
kill "$pid"
wait "$pid" 2> /dev/null || true
pid=""
[[ -f "$home/.zarn/desk-config.json" ]] || { echo "check-package: the saved setting is not in ~/.zarn" >&2; exit 1; }

echo "== remove"
apt-get remove -y zarn-vezu > /dev/null
installed=0
[[ ! -e /usr/bin/zarn-desk ]] || { echo "check-package: /usr/bin/zarn-desk is still there" >&2; exit 1; }
[[ -f "$home/.zarn/desk-config.json" ]] || { echo "check-package: removing the package touched the user's ~/.zarn" >&2; exit 1; }
echo "check-package: ok"
