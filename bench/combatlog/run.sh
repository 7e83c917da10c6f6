#!/usr/bin/env bash
# Generates a combat log and reads it with combatlog-scan, side by side with wc -l.
#
#   bench/combatlog/run.sh [SIZE] [BUILD]     (SIZE 1G by default, BUILD the build folder, build/)
set -euo pipefail
size=${1:-1G}
build=${2:-build}
bin=$build/bin
log=$(mktemp --tmpdir combatlog-bench.XXXXXX.txt)
trap 'rm -f "$log"' EXIT
"$bin/gen-combatlog" --seed 7 --bytes "$size" > "$log"
bytes=$(stat -c %s "$log")
cat "$log" > /dev/null  # into the page cache, for both readers alike

best() {  # the best of three runs: seconds and peak KB
  local b="" m=""
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o /tmp/combatlog-bench.time "$@" > /dev/null
    read -r s k < /tmp/combatlog-bench.time
    if [[ -z $b ]] || awk "BEGIN{exit !($s < $b)}"; then b=$s; m=$k; fi
  done
  echo "$b $m"
}
read -r wc_s wc_k < <(best wc -l "$log")
read -r scan_s scan_k < <(best "$bin/combatlog-scan" "$log")
"$bin/combatlog-scan" "$log"
awk -v b="$bytes" -v w="$wc_s" -v s="$scan_s" -v wk="$wc_k" -v sk="$scan_k" 'BEGIN {
  mb = b / 1e6
  printf "log: %.0f MB\n", mb
  printf "wc -l:          %6.2f s  %7.0f MB/s  peak %d KB\n", w, mb / w, wk
  printf "combatlog-scan: %6.2f s  %7.0f MB/s  peak %d KB\n", s, mb / s, sk
  printf "ratio: combatlog-scan takes %.1f times as long as wc -l\n", s / w
}'
