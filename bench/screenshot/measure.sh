#!/usr/bin/env bash
# vision_screenshot end to end (the real binary over the web shell: capture, resize, PNG,
# base64, JSON) on a 2880 x 1800 screen, against `vips` resizing the same frame from a file with
# Lanczos-3 and saving a PNG at compression 1. Medians of 7 runs each, and their ratio.
# Usage: bench/screenshot/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/zarn-desk}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 2880x1800x24 -nolisten tcp > /dev/null 2>&1 &
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
# A desktop-like picture on the root window: gradients and text.
convert -size 2880x1800 gradient:'#2b4f81-#c9d6e8' -fill '#1d1d1d' -pointsize 28 \
  -annotate +80+120 "$(printf 'The quick brown fox jumps over the lazy dog %.0s' {1..8})" "$work/root.png"
display -window root "$work/root.png" &
sleep 1
import -window root "$work/frame.png"

HOME="$work" ZARN_WEB_TOKEN=bench "$binary" --web > "$work/url" 2> /dev/null &
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.1; done
port="$(sed -E 's#.*:([0-9]+)/.*#\1#' "$work/url")"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' curl -s -o /dev/null -H 'Authorization: Bearer bench' -d '{"args":{}}' \
    "http://127.0.0.1:$port/api/invoke/vision_screenshot" 2>&1 | tail -1
done | median)
theirs=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' vips resize "$work/frame.png" "$work/out.png[compression=1]" 0.4444444 --kernel lanczos3 2>&1 | tail -1
done | median)
echo "vision_screenshot ${ours}s, vips ${theirs}s, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a/b}')"
