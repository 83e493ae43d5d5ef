#!/usr/bin/env bash
# attachment_add of a 12-megapixel JPEG end to end (the real binary over the web shell: base64,
# SHA-256, reduced read, Lanczos-3 to 1568 px, JPEG, thumbnail, files written), and
# attachment_add_path of the same file, against `vipsthumbnail` making the same 1568 px JPEG
# from the file. Medians of 7 runs each, and the ratios. Usage: bench/attachments/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../../build/zarn-desk}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# A photo-like picture: smooth colour with fine detail, as a camera's JPEG at quality 92.
convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 +noise Gaussian -quality 92 "$work/photo.jpg"
printf '{"args":{"name":"photo.jpg","dataBase64":"%s"}}' "$(base64 -w0 "$work/photo.jpg")" > "$work/request.json"

HOME="$work" ZARN_WEB_TOKEN=bench "$binary" --web > "$work/url" 2> /dev/null &
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.1; done
port="$(sed -E 's#.*:([0-9]+)/.*#\1#' "$work/url")"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
answer="$(curl -s -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' --data-binary @"$work/request.json" \
  "http://127.0.0.1:$port/api/invoke/attachment_add")"
grep -q '"width":4000' <<< "$answer" || { echo "attachment_add failed: ${answer:0:300}"; exit 1; }
ours=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' curl -s -o /dev/null -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' --data-binary @"$work/request.json" \
    "http://127.0.0.1:$port/api/invoke/attachment_add" 2>&1 | tail -1
done | median)
# The same file by its path, as a file dropped or copied in the desktop window arrives.
printf '{"args":{"path":"%s"}}' "$work/photo.jpg" > "$work/by-path.json"
by_path=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' curl -s -o /dev/null -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' \
    --data-binary @"$work/by-path.json" "http://127.0.0.1:$port/api/invoke/attachment_add_path" 2>&1 | tail -1
done | median)
theirs=$(for _ in $(seq 7); do
  /usr/bin/time -f '%e' vipsthumbnail "$work/photo.jpg" --size 1568 -o "$work/thumb.jpg[Q=85]" 2>&1 | tail -1
done | median)
ratio() { awk -v a="$1" -v b="$theirs" 'BEGIN {printf "%.2f", a/b}'; }
echo "attachment_add (12 MP JPEG as base64) ${ours}s, ratio $(ratio "$ours"); attachment_add_path ${by_path}s, ratio $(ratio "$by_path"); vipsthumbnail ${theirs}s"
