#!/usr/bin/env bash
# Start-up figures of the desktop window against the floor (a minimal WebKitGTK window with a
# static page): time from launch until the window shows painted content, and the proportional
# memory (PSS) of the whole process tree once idle. Runs under its own Xvfb.
# Usage: bench/startup/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/zarn-desk}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
gcc -O2 -o "$work/minimal" "$here/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp > /dev/null 2>&1 &
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

tree_pss() {  # PSS in MiB of a process and all its descendants
  local pids=("$1") all=() next
  while ((${#pids[@]})); do
    all+=("${pids[@]}"); next=()
    for p in "${pids[@]}"; do next+=($(pgrep -P "$p" || true)); done
    pids=("${next[@]}")
  done
  local kb=0
  for p in "${all[@]}"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    kb=$((kb + ${v:-0}))
  done
  echo "$((kb / 1024))"
}

measure() {  # name title command...
  local name="$1" title="$2"; shift 2
  local start end wid
  start=$(date +%s%N)
  HOME="$work/home-$name" "$@" > /dev/null 2>&1 &
  local pid=$!
  while :; do
    wid=$(xdotool search --name "^$title\$" 2>/dev/null | head -1 || true)
    if [[ -n "$wid" ]]; then
      spread=$(import -window "$wid" png:- 2>/dev/null | convert png:- -colorspace Gray -format '%[fx:int(1000*standard_deviation)]' info: 2>/dev/null || echo 0)
      [[ "${spread:-0}" -gt 20 ]] && break
    fi
    sleep 0.05
  done
  end=$(date +%s%N)
  sleep 5  # let it settle to idle before reading memory
  echo "$name: first paint $(( (end - start) / 1000000 )) ms, PSS $(tree_pss $pid) MiB"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

mkdir -p "$work/home-floor" "$work/home-zarn/.zarn"
echo '{"onboardingDone": true}' > "$work/home-zarn/.zarn/desk-config.json"
measure floor "Minimal WebView" "$work/minimal"
measure zarn "Zarn Vezu" env ZARN_APP_ID="dev.zarn.desk.bench$$" DBUS_SESSION_BUS_ADDRESS=disabled: "$binary"
