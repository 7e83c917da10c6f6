#!/usr/bin/env bash
# Whole-process comparison of luasv-dump with LuaJIT (and lua5.1) on generated saved files.
#
#   bench/luasv/run.sh [BUILD_DIR]    BUILD_DIR defaults to build (scripts/build, Release)
#
# For each file: the best wall time of RUNS runs (default 7) and the peak resident memory
# (/usr/bin/time -v "Maximum resident set size"). The start-up comparison with LuaJIT (medians
# of interleaved runs on a one-line file and on 20,000 records) is vs-luajit.py beside this file.
set -euo pipefail
bin="${1:-build}/bin"
runs="${RUNS:-7}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

best() {  # best wall time in seconds of "$@", output discarded
  local best="" t
  for _ in $(seq "$runs"); do
    t=$( { TIMEFORMAT=%3R; time "$@" >/dev/null 2>&1; } 2>&1 ) || true
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
peak() {  # peak RSS in MB of "$@"
  { /usr/bin/time -v "$@" 2>&1 >/dev/null || true; } | awk -F: '/Maximum resident/ {printf "%.1f", $2/1024}'
}
status() {  # how "$@" ended: ok, or the message of its first error line
  local out
  if out=$("$@" 2>&1 >/dev/null); then echo ok; else echo "fails: $(echo "$out" | head -1 | sed 's/.*: //')"; fi
}

printf '%-28s %9s %9s | %-12s %8s %9s %10s | %s\n' file records MB tool "best s" "peak MB" "peak/file" result
for spec in "20000 emit" "20000 game" "300000 emit" "300000 game"; do
  set -- $spec
  f="$dir/records-$1-$2.lua"
  "$bin/gen-savedvars" --records "$1" --style "$2" > "$f"
  size=$(stat -c %s "$f")
  mb=$(awk "BEGIN{printf \"%.1f\", $size/1048576}")
  for tool in luasv-dump luajit lua5.1; do
    case $tool in
      luasv-dump) cmd=("$bin/luasv-dump" "$f") ;;
      luajit) cmd=(luajit -e "dofile('$f')") ;;
      lua5.1) cmd=(lua5.1 -e "dofile('$f')") ;;
    esac
    command -v "${cmd[0]}" >/dev/null || continue
    p=$(peak "${cmd[@]}")
    printf '%-28s %9s %9s | %-12s %8s %9s %10s | %s\n' "$(basename "$f")" "$1" "$mb" "$tool" \
      "$(best "${cmd[@]}")" "$p" "$(awk "BEGIN{printf \"%.2f\", $p/($size/1048576)}")" "$(status "${cmd[@]}")"
  done
done
