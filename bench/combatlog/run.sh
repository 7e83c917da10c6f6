#!/usr/bin/env bash
# Generates a combat log and reads it with combatlog-scan, side by side with wc -l.
#
#   bench/combatlog/run.sh [SIZE] [BUILD]     (SIZE 1G by default, BUILD the build folder, build/)
set -euo pipefail
size=${1:-1G}
build=${2:-build}
bin=$build/bin
log=$(mktemp --tmpdir combatlog-bench.XXXXXX.txt)
timing=$(mktemp --tmpdir combatlog-bench.XXXXXX.time)
trap 'rm -f "$log" "$timing"' EXIT
"$bin/gen-combatlog" --seed 7 --bytes "$size" > "$log"
bytes=$(stat -c %s "$log")
cat "$log" > /dev/null  # into the page cache, for both readers alike

best() {  # the best of five runs: elapsed seconds, CPU seconds (user + system), peak KB
  local b="" c="" m=""
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f "%e %U %S %M" -o "$timing" "$@" > /dev/null
    read -r e u s k < "$timing"
    if [[ -z $b ]] || awk "BEGIN{exit !($e < $b)}"; then b=$e; c=$(awk "BEGIN{print $u + $s}"); m=$k; fi
  done
  echo "$b $c $m"
}
read -r wc_s wc_c wc_k < <(best wc -l "$log")
read -r scan_s scan_c scan_k < <(best "$bin/combatlog-scan" "$log")
"$bin/combatlog-scan" "$log"
awk -v b="$bytes" -v w="$wc_s" -v wc="$wc_c" -v s="$scan_s" -v sc="$scan_c" -v wk="$wc_k" -v sk="$scan_k" 'BEGIN {
  mb = b / 1e6
  printf "log: %.0f MB\n", mb
  printf "wc -l:          %6.2f s (cpu %.2f s)  %6.0f MB/s  peak %d KB\n", w, wc, mb / w, wk
  printf "combatlog-scan: %6.2f s (cpu %.2f s)  %6.0f MB/s  peak %d KB\n", s, sc, mb / s, sk
  printf "ratio: combatlog-scan takes %.1f times as long as wc -l\n", s / w
}'
