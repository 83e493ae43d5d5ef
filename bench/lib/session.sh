# Shared by the desktop window's benchmarks (sourced): a private X display with a window manager,
# and readings of a process tree's memory and CPU from /proc. Expects $work (a scratch folder
# that the caller removes) to be set.

# Starts Xvfb and openbox, and exports DISPLAY.
start_display() {
  exec 5> "$work/display"
  Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp > /dev/null 2>&1 &
  for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")"
  # A window manager, so focus and iconifying mean what they mean on a desktop.
  HOME="$work" openbox --sm-disable > /dev/null 2>&1 &
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
}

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

viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }

window_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

wait_for() {  # description command...: polls the command for up to 30 s
  local what="$1"; shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for $what" >&2; return 1
}

# Waits until a visible window with this exact title shows painted content (more than a flat
# fill) and prints its id.
wait_painted() {  # title
  local wid spread
  while :; do
    wid=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    if [[ -n "$wid" ]]; then
      spread=$(import -window "$wid" png:- 2>/dev/null | convert png:- -colorspace Gray -format '%[fx:int(1000*standard_deviation)]' info: 2>/dev/null || echo 0)
      [[ "${spread:-0}" -gt 20 ]] && break
    fi
    sleep 0.05
  done
  echo "$wid"
}

# The app's own commands, reached over the loopback web shell it also serves (its address is the
# first line of its output, in $1; the token is the one the benchmark gave it).
zarn_invoke_at() {  # output-file command JSON-args
  local port
  port=$(grep -aoE 'http://127\.0\.0\.1:[0-9]+/' "$1" | head -1 | sed -nE 's#.*:([0-9]+)/#\1#p')
  curl -sf -o /dev/null -H 'Authorization: Bearer bench' -d "{\"args\":$3}" \
    "http://127.0.0.1:$port/api/invoke/$2"
}
