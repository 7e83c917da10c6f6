#!/usr/bin/env bash
# Two builds of the saved-file reader side by side, in interleaved rounds, medians:
#
#   bench/luasv/compare.sh OLD_BUILD NEW_BUILD    (each a Release build with -DOSTREL_BENCH=ON)
#
# Rows: luasv-bench's in-process Parse of 20,000 records (game and emit layout) and 300,000
# (game; wall time per parse), the whole luasv-dump process on the 101 MiB file of 370,000 records that bench/run-all
# reads (wall time, peak resident memory and page faults from GNU time), and the instructions of
# luasv-dump on the 20,000-record file under callgrind (free of the machine's load; skipped
# without valgrind). ROUNDS (default 9) rounds; each round runs the old build, then the new.
# The whole-process comparison with LuaJIT is vs-luajit.py beside this file.
set -euo pipefail
old="$1/bin"
new="$2/bin"
rounds="${ROUNDS:-9}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

"$new/gen-savedvars" --records 20000 --style game > "$dir/g20k.lua"
"$new/gen-savedvars" --records 370000 --style game > "$dir/g370k.lua"
big=$(stat -c %s "$dir/g370k.lua")

median() { sort -g | awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : "nan"}'; }

for _ in $(seq "$rounds"); do
  for side in old new; do
    bin=${!side}
    "$bin/luasv-bench" --benchmark_filter='BM_Parse(Game|Emit)Style/(20000|300000)$' \
      --benchmark_min_time=0.3 --benchmark_format=csv 2> /dev/null |
      awk -F, -v s="$side" 'NR > 1 {gsub(/"/, "", $1); print s, $1, $3}' >> "$dir/bench"
    /usr/bin/time -f "$side %e %M %R" -a -o "$dir/big" "$bin/luasv-dump" "$dir/g370k.lua" > /dev/null
  done
done

printf '%-34s %14s %14s\n' "median of $rounds rounds" old new
for name in BM_ParseGameStyle/20000 BM_ParseEmitStyle/20000 BM_ParseGameStyle/300000; do
  size=$(stat -c %s "$dir/g20k.lua")
  [ "$name" = BM_ParseEmitStyle/20000 ] && size=$("$new/gen-savedvars" --records 20000 --style emit | wc -c)
  [ "$name" = BM_ParseGameStyle/300000 ] && size=$("$new/gen-savedvars" --records 300000 --style game | wc -c)
  row=$(printf '%-34s' "$name (ms, MB/s)")
  for side in old new; do
    ms=$(awk -v s="$side" -v n="$name" '$1 == s && $2 == n {print $3}' "$dir/bench" | median)
    row+=$(printf ' %7.2f %6.0f' "$ms" "$(awk "BEGIN {print $size / 1e6 / ($ms / 1e3)}")")
  done
  echo "$row"
done
for col in 2 3 4; do
  case $col in 2) what="101 MiB file, wall (s, MB/s)" ;; 3) what="101 MiB file, peak (MB, x file)" ;; 4) what="101 MiB file, page faults" ;; esac
  row=$(printf '%-34s' "$what")
  for side in old new; do
    v=$(awk -v s="$side" -v c="$col" '$1 == s {print $c}' "$dir/big" | median)
    case $col in
      2) row+=$(printf ' %7.2f %6.0f' "$v" "$(awk "BEGIN {print $big / 1e6 / $v}")") ;;
      3) row+=$(printf ' %7.1f %6.2f' "$(awk "BEGIN {print $v / 1024}")" "$(awk "BEGIN {print $v * 1024 / $big}")") ;;
      4) row+=$(printf ' %14s' "$v") ;;
    esac
  done
  echo "$row"
done
if command -v valgrind > /dev/null; then
  row=$(printf '%-34s' "luasv-dump 20,000 (instructions)")
  for side in old new; do
    bin=${!side}
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin/luasv-dump" "$dir/g20k.lua" 2>&1 |
      awk '/refs:/ {gsub(",", "", $NF); print $NF}')
    row+=$(printf ' %14s' "$ir")
  done
  echo "$row"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
