#!/usr/bin/env bash
# A long conversation and the latency the app adds, in the desktop window under a private Xvfb
# with openbox, timed by the page's own marks (ZARN_PAGE_MARKS=1: input events, the frame that
# paints a change, the frames while scrolling) set beside the scripted model service's clock.
#   1. Reopening a recorded conversation of 500 messages (Markdown, code, tool calls, plans) from
#      the greeting panel's Recent list: the click to the frame that paints it; the web process's
#      PSS against the same window with the empty conversation; the frames while the wheel scrolls
#      to the top and back down.
#   2. In a fresh home: the Enter key to the model request arriving at the service, over ten
#      questions; then a long answer streamed two words every 25 ms: each chunk from the moment
#      the service wrote it to the frame that paints it.
# Usage: bench/conversation/measure.sh [path/to/zarn-desk]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../../build/zarn-desk}")"
build="$(dirname "$binary")"
fake_server="$build/tests/zarn-fake-server"
fixture="$build/bench/conversation_fixture"
work="$(mktemp -d)"
# BENCH_KEEP=1 keeps the scratch folder (the app's output, its marks, screenshots) to look at.
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -n "${BENCH_KEEP:-}" ]] && echo "kept $work" || rm -rf "$work"' EXIT
source "$here/../lib/session.sh"
start_display

"$fake_server" --port 0 > "$work/fake-port" &
wait_for "the stand-in service" test -s "$work/fake-port"
fake="http://127.0.0.1:$(head -1 "$work/fake-port")"

# The answers: ten short ones for the questions, then a long one (the same Markdown as the idle
# benchmark's, about 1,600 words) in chunks of two words every 25 ms.
node -e '
  const fs = require("fs");
  const event = (text) => "data: " + JSON.stringify({text}) + "\n\n";
  const short = {contentType: "text/event-stream", chunks: [event("Sure: "), event("here it is."), "data: [DONE]\n\n"]};
  const part = (n) => [
    `## Step ${n}: what to check\n\n`,
    `The **service** keeps its settings in \`config-${n}.json\`; read them before changing anything, `,
    `because a restart picks up whatever is there.\n\n`,
    `- Look at the log for lines that mention *timeout* or *refused*.\n`,
    `- Compare the version on disk with the one that is running.\n\n`,
    "```bash\n", `systemctl status example-${n}.service\n`, "```\n\n",
  ].join("");
  let text = "";
  for (let n = 1; text.split(" ").length < 1600; n++) text += part(n);
  const words = text.split(/(?<= )/), chunks = [], lengths = [];
  let length = 0;
  for (let i = 0; i < words.length; i += 2) {
    const piece = words.slice(i, i + 2).join("");
    length += piece.length;
    lengths.push(length);
    chunks.push({data: event(piece), delayMs: 25});
  }
  chunks.push({data: "data: [DONE]\n\n"});
  const long = {contentType: "text/event-stream", chunks};
  fs.writeFileSync(process.argv[1] + "/answers.json",
    JSON.stringify({path: "/api/chat/stream", responses: [...Array(10).fill(short), long]}));
  fs.writeFileSync(process.argv[1] + "/lengths.json", JSON.stringify(lengths));
' "$work"
curl -sf -o /dev/null -H "Content-Type: application/json" -d @"$work/answers.json" "$fake/__script"

launch() {  # name: starts the app in $work/home-<name>, waits for its first paint
  HOME="$work/home-$1" ZARN_PAGE_MARKS=1 ZARN_APP_ID="dev.zarn.desk.bench$$$1" DBUS_SESSION_BUS_ADDRESS=disabled: \
    ZARN_WEB_TOKEN=bench ZARN_ENDPOINT="$fake" ZARN_CORE_API_KEY=bench "$binary" --with-web --port 0 \
    > "$work/out-$1" 2>&1 &
  pid=$!
  wid=$(wait_painted "Zarn Vezu")
  xdotool windowmove --sync "$wid" 0 0
  xdotool windowactivate --sync "$wid"
}
# The page's console reaches the app's standard error, one line per mark.
marks() { grep -ao 'zarn-mark {.*}' "$work/out-$1" | sed 's/^zarn-mark //' || true; }
# Whether the page has written a mark matching this extended regular expression (its keys come in
# a fixed order). A plain grep: the waits poll it ten times a second while the figures are taken,
# and starting a JavaScript runtime each time took a good part of a core away from the app.
has_mark() {  # name regex
  grep -aqE "zarn-mark \\{$2" "$work/out-$1"
}

# The wheel over a window's content, some 80 steps a second: up to the top, then back down to
# the end. The page writes each stretch's frames once scrolling rests for a second, with where it
# stopped; the wheel goes on in rounds until that is the top (or the end).
frames_count() { marks "$1" | grep -c '"name":"frames"' || true; }
wheel_until() {  # name button field (top or bottom)
  local round seen
  for round in $(seq 60); do
    seen=$(frames_count "$1")
    xdotool click --repeat 300 --delay 12 "$2"
    # A window that cannot keep up works through the wheel's steps long after they were sent.
    for _ in $(seq 3000); do (($(frames_count "$1") > seen)) && break; sleep 0.1; done
    marks "$1" | grep '"name":"frames"' | tail -1 | node -e '
      process.exit(JSON.parse(require("fs").readFileSync(0, "utf8"))[process.argv[1]] < 2 ? 0 : 1)' "$3" && return 0
  done
  echo "the wheel did not reach the $3 in 60 rounds" >&2; return 1
}
declare -A scrolled_at
scroll_both() {  # name: the window $wid, scrolled to the top and back, and when each began
  xdotool mousemove --window "$wid" 400 300
  scrolled_at[$1.up]=$(date +%s%3N)
  wheel_until "$1" 4 top
  scrolled_at[$1.down]=$(date +%s%3N)
  wheel_until "$1" 5 bottom
}

# ---- 1. the long conversation ----
for name in long fresh; do
  mkdir -p "$work/home-$name/.zarn"
  echo '{"onboardingDone": true}' > "$work/home-$name/.zarn/desk-config.json"
done
"$fixture" "$work/home-long" 500 "$work/shown.json" > /dev/null

# The floor: the minimal WebKitGTK window showing the same 500 messages as plain HTML (their
# Markdown rendered once, here, with the page's own parser), from their end, scrolled the same way
# and its frames timed the same way.
gcc -O2 -o "$work/minimal" "$here/../idle/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
NODE_PATH="$here/../../ui/node_modules" node "$here/floor_page.js" "$work/shown.json" > "$work/floor.html"
"$work/minimal" "$work/floor.html" > "$work/out-floor" 2>&1 &
pid=$!
wid=$(wait_painted "Minimal WebView")
xdotool windowmove --sync "$wid" 0 0
xdotool windowactivate --sync "$wid"
sleep 3
scroll_both floor
kill "$pid"; wait "$pid" 2> /dev/null || true

launch long
sleep 5
empty_pss=$(tree_pss "$pid" WebKitWebProces)
# The Recent list's first entry, on the greeting panel (its place in the 800x640 window).
import -window "$wid" "$work/greeting.png" 2> /dev/null || true
xdotool mousemove --window "$wid" 400 515 click 1
wait_for "the conversation to be painted" has_mark long '"name":"painted","at":[0-9.]+,"messages":([5-9][0-9]{2}|[0-9]{4,}),'
sleep 5
long_pss=$(tree_pss "$pid" WebKitWebProces)
scroll_both long
import -window "$wid" "$work/long.png" 2> /dev/null || true
kill "$pid"; wait "$pid" 2> /dev/null || true

# ---- 2. latency in a fresh home ----
launch fresh
sleep 3
asked() { [[ $(curl -sf "$fake/__requests?path=/api/chat/stream" | grep -o '"receivedAtMs"' | wc -l) -ge $1 ]]; }
answered() { has_mark fresh '"name":"painted",.*"length":'"$1"'[,}]'; }
for i in $(seq 11); do
  # The input row, near the top of the window under the title bar.
  xdotool mousemove --window "$wid" 300 82 click 1
  xdotool type --delay 20 "Question number $i: how do I find out why the service stopped answering?"
  xdotool key Return
  wait_for "request $i" asked "$i"
  if ((i < 11)); then wait_for "answer $i" answered 17; fi
done
total=$(node -e 'const l = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(l[l.length - 1])' "$work/lengths.json")
for _ in $(seq 10); do answered "$total" && break; wait_for "the long answer" answered "$total" || true; done
curl -sf "$fake/__requests?path=/api/chat/stream" > "$work/requests.json"
kill "$pid"; wait "$pid" 2> /dev/null || true

# ---- the figures ----
marks long > "$work/marks-long"
marks fresh > "$work/marks-fresh"
marks floor > "$work/marks-floor"
node - "$work" "$empty_pss" "$long_pss" "${scrolled_at[long.up]}" "${scrolled_at[long.down]}" \
  "${scrolled_at[floor.up]}" "${scrolled_at[floor.down]}" <<'EOF'
const fs = require('fs');
const [work, emptyPss, longPss, upAt, downAt, floorUpAt, floorDownAt] = process.argv.slice(2);
const read = (f) => fs.readFileSync(`${work}/${f}`, 'utf8').split('\n').filter(Boolean).map(JSON.parse);
const quantile = (list, q) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

const long = read('marks-long');
const click = long.filter((m) => m.name === 'click').pop();
const opened = long.find((m) => m.name === 'painted' && m.messages >= 500 && m.at >= click.at);
console.log(`reopening 500 messages: click to painted ${ms(opened.at - click.at)} (goal <= 300 ms)`);
console.log(`web process PSS: empty ${emptyPss} MiB, 500 messages ${longPss} MiB, +${longPss - emptyPss} MiB (goal <= +50 MiB)`);
const frame = 1000 / 60;
// A frame counts as late when it came more than a quarter of a frame after its time (the
// display's 60 Hz ticks come 16-17 ms apart).
const floor = read('marks-floor');
const scrolling = (marks, after, before) => {
  const list = marks.filter((m) => m.name === 'frames' && m.at > after && m.at < before).flatMap((m) => m.intervals);
  const late = list.filter((t) => t > frame * 1.25).length;
  return `${list.length} frames, ${(100 * late / list.length).toFixed(1)} % late, median ${ms(quantile(list, 0.5))}, ` +
    `longest ${ms(Math.max(...list))}`;
};
console.log(`scrolling to the top: app ${scrolling(long, +upAt, +downAt)}; minimal ${scrolling(floor, +floorUpAt, +floorDownAt)}`);
console.log(`scrolling back down: app ${scrolling(long, +downAt, Infinity)}; minimal ${scrolling(floor, +floorDownAt, Infinity)}`);
console.log(`  (late: more than ${ms(frame * 1.25)} after the frame before; goal: at most 5 % of the app's frames)`);

const fresh = read('marks-fresh');
const requests = JSON.parse(fs.readFileSync(`${work}/requests.json`, 'utf8'));
const enters = fresh.filter((m) => m.name === 'enter');
const sent = requests.map((r, i) => r.receivedAtMs - enters[i].at);
console.log(`Enter to request: median ${ms(quantile(sent, 0.5))}, longest ${ms(Math.max(...sent))} over ${sent.length} (goal: median <= 10 ms)`);
const lengths = JSON.parse(fs.readFileSync(`${work}/lengths.json`, 'utf8'));
const stream = requests[requests.length - 1].chunksSentAtMs;
const painted = fresh.filter((m) => m.name === 'painted' && m.at >= stream[0]);
const lag = [];
lengths.forEach((length, i) => {
  const shown = painted.find((m) => m.length >= length && m.at >= stream[i]);
  if (shown) lag.push(shown.at - stream[i]);
});
console.log(`chunk to screen: median ${ms(quantile(lag, 0.5))}, p95 ${ms(quantile(lag, 0.95))}, ` +
  `${lag.length} of ${lengths.length} chunks seen painted (goal <= 1 frame, ${ms(frame)})`);
EOF
