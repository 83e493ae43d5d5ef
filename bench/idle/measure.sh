#!/usr/bin/env bash
# What the desktop window costs while nothing happens, against the floor (a minimal WebKitGTK
# window with a static page), both measured in the same run under a private Xvfb with openbox:
#   - launch to first paint (the window shows painted content),
#   - proportional memory (PSS) of the whole process tree once idle,
#   - CPU of the whole process tree over 10 s (utime + stime from /proc) with the window visible
#     and focused (at once, and again after 30 s with nobody touching it), visible but unfocused,
#     iconified, and in mini mode (the floor: resized to the mini bar's size) 2 s after the change,
#   - CPU of the whole process tree while a long answer streams in (from a scripted local
#     stand-in for the model service, about 80 words a second with headings, lists and code) into
#     the visible, focused window, over 10 s and its busiest second, early in the answer and when
#     it is three times as long; the floor reveals the answer's final HTML at the same rate.
# The app shows its greeting panel (the welcome was dismissed in its settings file).
# Usage: bench/idle/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../../build/zarn-desk}")"
work="$(mktemp -d)"
fake_server="$(dirname "$binary")/tests/zarn-fake-server"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
gcc -O2 -o "$work/minimal" "$here/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
source "$here/../lib/session.sh"
start_display
seconds=10
ticks=$(getconf CLK_TCK)

tree_cpu_seconds() {  # percent of one core used by a process tree over the sample and in
  # its busiest second: "mean peak"
  local start before after peak=0
  start=$(tree_ticks "$1"); before=$start
  for _ in $(seq "$seconds"); do
    sleep 1; after=$(tree_ticks "$1")
    ((after - before > peak)) && peak=$((after - before))
    before=$after
  done
  awk -v d=$((after - start)) -v p="$peak" -v t="$ticks" -v s="$seconds" \
    'BEGIN {printf "%.1f %.1f", 100 * d / t / s, 100 * p / t}'
}

tree_cpu() {  # the mean alone
  local both
  both=$(tree_cpu_seconds "$1")
  echo "${both%% *}"
}

# Another client to take the focus away: a small window in the far corner.
xmessage -geometry +1150+850 -title "Focus thief" "idle" > /dev/null 2>&1 &
wait_for "the other window" xdotool search --name '^Focus thief$' > /dev/null
thief=$(xdotool search --name '^Focus thief$' | head -1)

declare -A figure
measure() {  # name title mini-command stream-command command...
  local name="$1" title="$2" to_mini="$3" stream="$4"; shift 4
  local start end wid pid
  start=$(date +%s%N)
  HOME="$work/home-$name" "$@" > "$work/out-$name" 2> /dev/null &
  pid=$!
  wid=$(wait_painted "$title")
  end=$(date +%s%N)
  figure[$name.paint]=$(( (end - start) / 1000000 ))
  sleep 5  # let it settle to idle before reading memory
  figure[$name.pss]=$(tree_pss "$pid")
  figure[$name.webpss]=$(tree_pss "$pid" WebKitWebProces)

  xdotool windowactivate --sync "$wid"
  figure[$name.focused]=$(tree_cpu "$pid")
  # Still focused, nobody touching it: from its 31st second on.
  sleep 21
  figure[$name.rested]=$(tree_cpu "$pid")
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
  $stream "$wid" "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

floor_mini() { xdotool windowsize --sync "$1" 300 60; }
# The app's own commands (the page's buttons and the tray menu call the same ones), reached over
# the loopback web shell it also serves.
zarn_invoke() { zarn_invoke_at "$work/out-zarn" "$@"; }  # command JSON-args
zarn_mini() { zarn_invoke window_toggle_mini null; }

# The stand-in for the model service, and the answer it streams: about 3,300 words of Markdown,
# two words every 25 ms (some 42 s in all). CPU is sampled over 10 s early in the answer and
# again 10 s from its 28th second, when the answer is three times as long: a page whose cost per
# chunk grows with the answer spends more in the second sample.
"$fake_server" --port 0 > "$work/fake-port" &
wait_for "the stand-in service" test -s "$work/fake-port"
fake="http://127.0.0.1:$(head -1 "$work/fake-port")"
# The floor streams the same answer: its final HTML (rendered once, here, with the page's own
# Markdown parser) is revealed in the same chunks at the same rate, two words at a time, so the
# floor is the web engine's own layout and paint of the growing answer.
NODE_PATH="$here/../../ui/node_modules" node -e '
  const MarkdownIt = require("markdown-it");
  const fs = require("fs");
  const part = (n) => [
    `## Step ${n}: what to check\n\n`,
    `The **service** keeps its settings in \`config-${n}.json\`; read them before changing anything, `,
    `because a restart picks up whatever is there. Most problems come from a stale cache or a `,
    `permission that was never granted.\n\n`,
    `- Look at the log for lines that mention *timeout* or *refused*.\n`,
    `- Compare the version on disk with the one that is running.\n`,
    `- Make sure the user the service runs as can read its data folder.\n\n`,
    "```bash\n", `systemctl status example-${n}.service\njournalctl -u example-${n} --since \"1 hour ago\"\n`, "```\n\n",
    `If the status says it is running but nothing answers, the port may be taken by another `,
    `program: \`ss -ltnp\` shows which one, and the fix is to move one of them.\n\n`,
  ].join("");
  let text = "";
  for (let n = 1; text.split(" ").length < 3300; n++) text += part(n);
  const words = text.split(/(?<= )/), chunks = [];
  for (let i = 0; i < words.length; i += 2)
    chunks.push({data: "data: " + JSON.stringify({text: words.slice(i, i + 2).join("")}) + "\n\n", delayMs: 25});
  chunks.push({data: "data: [DONE]\n\n"});
  fs.writeFileSync(process.argv[1] + "/answer.json", JSON.stringify({path: "/api/chat/stream", always: true,
    response: {contentType: "text/event-stream", chunks}}));
  const html = new MarkdownIt("commonmark").render(text);
  fs.writeFileSync(process.argv[1] + "/floor.html", `<!doctype html><html><head><meta charset="utf-8"></head>
<body style="background:#223;color:#eee;font:24px sans-serif"><h1>Static page</h1><p>The floor.</p>
<div id="answer" style="font:15px sans-serif;max-width:700px;overflow-wrap:anywhere"></div>
<template id="final">${html}</template>
<script>
// On Enter: the final answer, built once with its text nodes emptied, gains two of its words
// every 25 ms in document order, and the view follows its end, as the app scrolls.
addEventListener("keydown", (e) => {
  if (e.key !== "Enter" || window.started) return;
  window.started = true;
  const answer = document.getElementById("answer");
  answer.append(document.getElementById("final").content.cloneNode(true));
  const walker = document.createTreeWalker(answer, NodeFilter.SHOW_TEXT);
  const nodes = [];
  while (walker.nextNode()) nodes.push([walker.currentNode, walker.currentNode.data.split(/(?<=\\s)/)]);
  for (const [node] of nodes) node.data = "";
  let at = 0, word = 0;
  const tick = setInterval(() => {
    for (let n = 0; n < 2 && at < nodes.length; ) {
      const [node, parts] = nodes[at];
      if (word < parts.length) { node.data += parts[word++]; n++; } else { at++; word = 0; }
    }
    if (at >= nodes.length) clearInterval(tick);
    scrollTo(0, document.body.scrollHeight);
  }, 25);
});
</script></body></html>`);
' "$work"
curl -sf -o /dev/null -H "Content-Type: application/json" -d @"$work/answer.json" "$fake/__script"

# Two samples of a streamed answer: from its start, and from its 28th second.
stream_samples() {  # name pid
  local early late
  early=$(tree_cpu_seconds "$2")
  sleep 18
  late=$(tree_cpu_seconds "$2")
  read -r figure[$1.stream] figure[$1.streampeak] <<< "$early"
  read -r figure[$1.streamlate] figure[$1.streamlatepeak] <<< "$late"
}
floor_stream() {
  local wid="$1" pid="$2"
  xdotool windowsize --sync "$wid" 800 640
  xdotool windowactivate --sync "$wid"
  sleep 2
  # Real input (an event sent to a window is ignored by the web view): a click gives the page the
  # keyboard, and Enter starts the answer.
  xdotool mousemove --window "$wid" 400 300 click 1
  xdotool key Return
  stream_samples floor "$pid"
}
asked() { curl -sf "$fake/__requests?path=/api/chat/stream" | grep -q '"path"'; }
# Back to the full window, focused, then a question typed into its input row (near the top of
# the window, under the title bar and the statistics line) and its answer streamed in.
zarn_stream() {
  local wid="$1" pid="$2"
  zarn_mini
  wait_for "the full window" test "$(window_size "$wid")" != 300x60
  xdotool windowactivate --sync "$wid"
  sleep 2
  xdotool mousemove --window "$wid" 300 82 click 1
  xdotool type --delay 20 "How do I find out why the service stopped answering?"
  xdotool key Return
  wait_for "the answer to start" asked
  stream_samples zarn "$pid"
  zarn_invoke agent_stop null || true
}

mkdir -p "$work/home-floor" "$work/home-zarn/.zarn"
echo '{"onboardingDone": true}' > "$work/home-zarn/.zarn/desk-config.json"
measure floor "Minimal WebView" floor_mini floor_stream "$work/minimal" "$work/floor.html"
measure zarn "Zarn Vezu" zarn_mini zarn_stream env ZARN_APP_ID="dev.zarn.desk.bench$$" DBUS_SESSION_BUS_ADDRESS=disabled: \
  ZARN_WEB_TOKEN=bench ZARN_ENDPOINT="$fake" ZARN_CORE_API_KEY=bench "$binary" --with-web --port 0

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
row "CPU focused, untouched 30 s" rested %
row "CPU visible, unfocused" unfocused %
row "CPU iconified" hidden %
row "CPU mini mode after 2 s" mini %
row "CPU streaming, from start" stream %
row "  busiest second" streampeak %
row "CPU streaming, 3x as long" streamlate %
row "  busiest second" streamlatepeak %
printf '%-28s app %s, minimal %s (goal: at most 1.2x)\n' "later / earlier second" \
  "$(ratio "${figure[zarn.streamlate]}" "${figure[zarn.stream]}")" \
  "$(ratio "${figure[floor.streamlate]}" "${figure[floor.stream]}")"
