#!/usr/bin/env bash
# Builds the benchmarks (with the same optimisation as the app, into build-bench/) and runs them all, then the idle
# measurement of the desktop window. Not part of the test command: run it on a quiet machine.
# Usage: scripts/bench.sh [benchmark name filter, e.g. text_processing]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" "$root/scripts/deps.txt" "$root/scripts/test-deps.txt" "$root/scripts/bench-deps.txt"
"$root/scripts/build-ui.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_BENCHMARKS=ON > /dev/null
cmake --build "$root/build-bench" -j"$(nproc)"
filter="${1:-}"
for bench in "$root"/build-bench/bench/*_bench; do
  name="$(basename "$bench")"
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  echo "== $name"
  "$bench"
done
if [[ -z "$filter" || "idle" == *"$filter"* ]]; then
  echo "== idle (first paint, memory and CPU of the desktop window)"
  "$root/bench/idle/measure.sh" "$root/build-bench/zarn-desk"
fi
if [[ -z "$filter" || "conversation" == *"$filter"* ]]; then
  echo "== conversation (a long conversation reopened and scrolled, and the latency the app adds)"
  "$root/bench/conversation/measure.sh" "$root/build-bench/zarn-desk"
fi
if [[ -z "$filter" || "screenshot" == *"$filter"* ]]; then
  echo "== screenshot"
  "$root/bench/screenshot/measure.sh" "$root/build-bench/zarn-desk"
  "$root/bench/screenshot/wayland.sh" "$root/build-bench/zarn-desk"
fi
if [[ -z "$filter" || "attachments" == *"$filter"* ]]; then
  echo "== attachments"
  "$root/bench/attachments/measure.sh" "$root/build-bench/zarn-desk"
fi
