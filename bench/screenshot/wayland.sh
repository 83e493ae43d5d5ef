#!/usr/bin/env bash
# vision_screenshot end to end on a Wayland desktop (the real binary over the web shell: capture
# through wlr-screencopy, resize, PNG, base64, JSON) on a headless sway session with a 2880 x 1800
# output showing a picture, against what a user would script with the usual tools: `grim` taking
# the same output and `vips` resizing it to the same width with Lanczos-3, saved at compression 1.
# Medians of 7 runs each, and their ratio (goal: 1.0 or less).
# Usage: bench/screenshot/wayland.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../../build/zarn-desk}")"
work="$(mktemp -d)"
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
run_as=()
if [[ $(id -u) == 0 ]]; then
  # sway refuses to run as root.
  id zarn-wl-test > /dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin zarn-wl-test
  run_as=(runuser -u zarn-wl-test --)
fi
mkdir -m 700 "$work/run"
convert -size 2880x1800 gradient:'#2b4f81-#c9d6e8' -fill '#1d1d1d' -pointsize 28 \
  -annotate +80+120 "$(printf 'The quick brown fox jumps over the lazy dog %.0s' {1..8})" "$work/picture.png"
cat > "$work/config" <<CONFIG
output HEADLESS-1 resolution 2880x1800
output * bg $work/picture.png fill
CONFIG
[[ $(id -u) == 0 ]] && chown -R zarn-wl-test "$work/run" "$work/config" "$work/picture.png"
"${run_as[@]}" env -i PATH=/usr/bin:/bin HOME="$work/run" XDG_RUNTIME_DIR="$work/run" WLR_BACKENDS=headless \
  WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$work/config" > "$work/sway.log" 2>&1 &
for _ in $(seq 100); do [[ -S "$work/run/wayland-1" ]] && break; sleep 0.1; done
export XDG_RUNTIME_DIR="$work/run" WAYLAND_DISPLAY=wayland-1
unset DISPLAY
# The background is drawn once swaybg has started; wait until the screen is no longer plain.
for _ in $(seq 100); do
  grim "$work/probe.png" 2> /dev/null && [[ "$(convert "$work/probe.png" -format '%k' info:)" -gt 100 ]] && break
  sleep 0.1
done

HOME="$work" ZARN_WEB_TOKEN=bench "$binary" --web > "$work/url" 2> /dev/null &
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.1; done
port="$(sed -E 's#.*:([0-9]+)/.*#\1#' "$work/url")"
via="$(curl -s -H 'Authorization: Bearer bench' -d '{}' "http://127.0.0.1:$port/api/invoke/desktop_capabilities" |
  sed -E 's/.*"screenCapture":\{[^}]*"via":"([^"]*)".*/\1/')"

grim "$work/check.png" || { echo "grim cannot capture the sway output:"; cat "$work/sway.log"; exit 1; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' curl -s -o /dev/null -H 'Authorization: Bearer bench' -d '{"args":{}}' \
    "http://127.0.0.1:$port/api/invoke/vision_screenshot" 2>&1 | tail -1
done | median)
theirs=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' sh -c "grim '$work/grim.png' && vips resize '$work/grim.png' '$work/out.png[compression=1]' 0.4444444 --kernel lanczos3" 2>&1 | tail -1
done | median)
echo "vision_screenshot on sway (via $via) ${ours}s, grim + vips ${theirs}s, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a/b}')"
