#!/usr/bin/env bash
# A tray instance left idle against the devserver: the program in tray mode (headless, no
# display) on a generated game folder whose records it uploads at start; then nothing new arrives
# in the game folder for SECONDS (default 600). Every SAMPLE seconds (default 10) the process's
# CPU time (utime + stime of /proc/PID/stat, threads included) and resident memory (VmRSS) are
# read. Prints the average CPU over the idle stretch as a share of one core, the resident memory
# at its start and end and its highest, and whether it grew; then stops the program by SIGTERM
# and prints how long the orderly stop took and its exit status.
#
#   bench/desktop/idle.sh [BUILD_DIR]      (default: build, the Release build of scripts/build)
#
# RECORDS (default 2000 per account, 2 accounts), SECONDS_IDLE, SAMPLE may be set;
# KEEP_ADDON_DATA=0 starts with the restore addon off (settings.json written before the start).
set -euo pipefail
build=${1:-build}
bin=$build/bin
records=${RECORDS:-2000}
idle=${SECONDS_IDLE:-600}
sample=${SAMPLE:-10}
work=$(mktemp -d)
devserver_pid=""
tray_pid=""
cleanup() {
  if [ -n "$tray_pid" ]; then kill "$tray_pid" 2>/dev/null || true; fi
  if [ -n "$devserver_pid" ]; then kill "$devserver_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
gen_gamedir --out "$work/wine" --accounts 2 --records "$records" --duels 5 --duels-with-log 3 --seed 1
start_devserver

# The browser a first run opens is a stand-in that does nothing.
mkdir -p "$work/bin" "$work/config" "$work/run"
if [ "${KEEP_ADDON_DATA:-1}" = 0 ]; then
  mkdir -p "$work/data"
  printf '{\n  "keepAddonData": false\n}' > "$work/data/settings.json"
fi
printf '#!/bin/sh\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$bin/ostrel-desktop" -server "$address" -game "$game" -data "$work/data" \
  -log-origin "$origin" -log-key "$key" &
tray_pid=$!

# Up, and the start-up uploads done.
for _ in $(seq 600); do
  grep -q 'msg=uploaded' "$work/data/app.log" 2>/dev/null && break
  sleep 0.1
done
sleep 5
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$tray_pid/stat"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$tray_pid/status"; }

t0=$(date +%s.%N); c0=$(cpu); r0=$(rss); rmax=$r0
echo "idle for $idle s, sampling every $sample s (resident memory in KiB)"
elapsed=0
while [ "$elapsed" -lt "$idle" ]; do
  sleep "$sample"
  elapsed=$((elapsed + sample))
  r=$(rss)
  [ "$r" -gt "$rmax" ] && rmax=$r
  echo "  ${elapsed}s: cpu $(( $(cpu) - c0 )) ticks, rss $r"
done
t1=$(date +%s.%N); c1=$(cpu); r1=$(rss)
awk -v c="$((c1 - c0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v r0="$r0" -v r1="$r1" -v rm="$rmax" 'BEGIN {
  wall = t1 - t0
  printf "average CPU: %.3f%% of one core over %.0f s\n", 100 * c / hz / wall, wall
  printf "resident memory: %.1f MB at the start, %.1f MB at the end, %.1f MB at most (growth %.1f MB)\n",
    r0 / 1024, r1 / 1024, rm / 1024, (r1 - r0) / 1024
}'
echo "passes logged while idle: $(grep -c 'msg=uploaded' "$work/data/app.log") upload line(s) in all"

s0=$(date +%s.%N)
kill -TERM "$tray_pid"
status=0; wait "$tray_pid" || status=$?
tray_pid=""
s1=$(date +%s.%N)
awk -v a="$s0" -v b="$s1" -v st="$status" 'BEGIN { printf "SIGTERM: stopped in %.2f s, exit status %d\n", b - a, st }'
grep -q 'stopped = 1' "$game/Interface/AddOns/!!OstrelLink/Links.lua" && echo "Links.lua: stopped flag written"
