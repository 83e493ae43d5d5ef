#!/usr/bin/env bash
# What the desktop window costs while nothing happens, against the floor (a minimal WebKitGTK
# window with a static page), both measured in the same run under a private Xvfb with openbox:
#   - launch to first paint (the window shows painted content),
#   - proportional memory (PSS) of the whole process tree once idle,
#   - CPU of the whole process tree over 10 s (utime + stime from /proc) with the window visible
#     and focused, visible but unfocused, iconified, and in mini mode (the floor: resized to the
#     mini bar's size) 2 s after the change.
# The app shows its greeting panel (the welcome was dismissed in its settings file).
# Usage: bench/idle/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../../build/zarn-desk}")"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
gcc -O2 -o "$work/minimal" "$here/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp > /dev/null 2>&1 &
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
# A window manager, so focus and iconifying mean what they mean on a desktop.
HOME="$work" openbox --sm-disable > /dev/null 2>&1 &
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
seconds=10
ticks=$(getconf CLK_TCK)

tree() {  # a process and all its descendants
  local pids=("$1") next
  while ((${#pids[@]})); do
    printf '%s\n' "${pids[@]}"; next=()
    for p in "${pids[@]}"; do next+=($(pgrep -P "$p" || true)); done
    pids=("${next[@]}")
  done
}

tree_pss() {  # PSS in MiB of a process tree, or of its processes named $2
  local kb=0 v
  for p in $(tree "$1"); do
    [[ -n "${2:-}" && "$(cat "/proc/$p/comm" 2>/dev/null)" != "$2" ]] && continue
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    kb=$((kb + ${v:-0}))
  done
  echo "$((kb / 1024))"
}

tree_ticks() {  # user + system CPU ticks of a process tree so far
  local sum=0 stat fields
  for p in $(tree "$1"); do
    read -r stat < "/proc/$p/stat" 2>/dev/null || continue
    # The fields after the command name (which may hold spaces); utime and stime are the 12th
    # and 13th of them.
    read -ra fields <<< "${stat##*) }"
    sum=$((sum + fields[11] + fields[12]))
  done
  echo "$sum"
}

tree_cpu() {  # percent of one core used by a process tree over the sample
  local before after
  before=$(tree_ticks "$1"); sleep "$seconds"; after=$(tree_ticks "$1")
  awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" 'BEGIN {printf "%.1f", 100 * d / t / s}'
}

viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }

window_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

wait_for() {  # description command...: polls the command for up to 30 s
  local what="$1"; shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for $what" >&2; return 1
}

# Another client to take the focus away: a small window in the far corner.
xmessage -geometry +1150+850 -title "Focus thief" "idle" > /dev/null 2>&1 &
wait_for "the other window" xdotool search --name '^Focus thief$' > /dev/null
thief=$(xdotool search --name '^Focus thief$' | head -1)

declare -A figure
measure() {  # name title mini-command command...
  local name="$1" title="$2" to_mini="$3"; shift 3
  local start end wid spread pid
  start=$(date +%s%N)
  HOME="$work/home-$name" "$@" > "$work/out-$name" 2> /dev/null &
  pid=$!
  while :; do
    wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1 || true)
    if [[ -n "$wid" ]]; then
      spread=$(import -window "$wid" png:- 2>/dev/null | convert png:- -colorspace Gray -format '%[fx:int(1000*standard_deviation)]' info: 2>/dev/null || echo 0)
      [[ "${spread:-0}" -gt 20 ]] && break
    fi
    sleep 0.05
  done
  end=$(date +%s%N)
  figure[$name.paint]=$(( (end - start) / 1000000 ))
  sleep 5  # let it settle to idle before reading memory
  figure[$name.pss]=$(tree_pss "$pid")
  figure[$name.webpss]=$(tree_pss "$pid" WebKitWebProces)

  xdotool windowactivate --sync "$wid"
  figure[$name.focused]=$(tree_cpu "$pid")
  xdotool windowactivate --sync "$thief"
  sleep 1
  figure[$name.unfocused]=$(tree_cpu "$pid")
  xdotool windowminimize --sync "$wid"
  sleep 2
  figure[$name.hidden]=$(tree_cpu "$pid")
  xdotool windowactivate --sync "$wid"
  wait_for "$name to be shown again" viewable "$wid"
  $to_mini "$wid"
  wait_for "$name to show the mini bar" test "$(window_size "$wid")" = 300x60
  sleep 2
  figure[$name.mini]=$(tree_cpu "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

floor_mini() { xdotool windowsize --sync "$1" 300 60; }
# The app enters mini mode through its own command (the page's compact button and the tray
# menu call the same one), reached over the loopback web shell it also serves.
zarn_mini() {
  local port
  port=$(sed -nE 's#^http://127\.0\.0\.1:([0-9]+)/.*#\1#p' "$work/out-zarn" | head -1)
  curl -sf -o /dev/null -H 'Authorization: Bearer bench' -d '{"args":null}' \
    "http://127.0.0.1:$port/api/invoke/window_toggle_mini"
}

mkdir -p "$work/home-floor" "$work/home-zarn/.zarn"
echo '{"onboardingDone": true}' > "$work/home-zarn/.zarn/desk-config.json"
measure floor "Minimal WebView" floor_mini "$work/minimal"
measure zarn "Zarn Vezu" zarn_mini env ZARN_APP_ID="dev.zarn.desk.bench$$" DBUS_SESSION_BUS_ADDRESS=disabled: \
  ZARN_WEB_TOKEN=bench "$binary" --with-web --port 0

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "n/a"}'; }
row() {  # label key unit
  printf '%-28s app %8s %-4s minimal %8s %-4s ratio %s\n' "$1" "${figure[zarn.$2]}" "$3" \
    "${figure[floor.$2]}" "$3" "$(ratio "${figure[zarn.$2]}" "${figure[floor.$2]}")"
}
row "first paint" paint ms
printf '%-28s app +%d ms over the minimal window\n' "" $((figure[zarn.paint] - figure[floor.paint]))
row "PSS at idle" pss MiB
row "  of it the web process" webpss MiB
row "CPU visible, focused" focused %
row "CPU visible, unfocused" unfocused %
row "CPU iconified" hidden %
row "CPU mini mode after 2 s" mini %
