#!/usr/bin/env bash
# record_bench of two or more builds side by side over one generated saved file: RUNS rounds
# (default 7), each running every build's record_bench in turn (in the reverse order every other
# round); prints per build the medians over the rounds of each process's figures.
#
#   bench/record/run.sh BUILD_DIR [BUILD_DIR...]
#
# The file comes from the first build's gen-savedvars. Environment: RUNS (7), RECORDS (20000),
# ROUNDS (11, the in-process rounds of each run).
set -euo pipefail
[ $# -ge 1 ] || {
  echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2
  exit 2
}
builds=("$@")
runs=${RUNS:-7}
records=${RECORDS:-20000}
rounds=${ROUNDS:-11}
work=$(mktemp -d "${TMPDIR:-/tmp}/record-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${builds[0]}/bin/gen-savedvars" --records "$records" > "$work/OstrelHollowmere.lua"
echo "record_bench: $runs runs of $rounds rounds, $records records, load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$runs"); do
  order=("${!builds[@]}")
  [ $((i % 2)) = 0 ] && order=($(printf '%s\n' "${order[@]}" | tac))
  for b in "${order[@]}"; do
    "${builds[$b]}/bin/record_bench" "$work/OstrelHollowmere.lua" "$rounds" > "$work/out"
    # first-round read ms, faults, authored ms, faults; median read ms, authored ms
    awk '/^first round/ {fr = $4; ff = substr($6, 2); fa = $10; fo = $12; gsub(/[()]/, "", fo)}
         /^median/ {mr = $5; ma = $8}
         /^records/ {counts = $0}
         END {print fr, ff, fa, fo, mr, ma; print counts > "/dev/stderr"}' "$work/out" \
      >> "$work/res-$b" 2> "$work/counts-$b"
  done
done
med() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for b in "${!builds[@]}"; do
  f=$work/res-$b
  echo "${builds[$b]}: $(cat "$work/counts-$b")"
  echo "  first round: FromOstrelDB $(med "$f" 1) ms ($(med "$f" 2) page faults), authored $(med "$f" 3) ms ($(med "$f" 4))"
  echo "  warm median: FromOstrelDB $(med "$f" 5) ms, authored $(med "$f" 6) ms"
  echo "  first-round FromOstrelDB by run: $(awk '{printf "%s ", $1}' "$f")"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
