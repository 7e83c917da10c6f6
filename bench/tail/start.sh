#!/usr/bin/env bash
# The combat-log tail at a program start, two builds side by side in one run (Release builds with
# OSTREL_BENCH on; each build's own ostrel-desktop, tail_bench and devserver):
#
#   a. the tray's pass over a growing log: `tail_bench read` of a 32 MiB chunk (CPU and wall time
#      of the pass, its page faults, the deaths and tally rows it found);
#   b. a -once start over a Logs folder of LOGS (41) logs of 14 to 54 MiB (1.46 GB in all,
#      one seed each, modification times one second apart in their order), after a first start
#      that read them all: the measured start is the second one, with every log's marks in the
#      state. Each build's data folder is made by a -once over a Logs folder holding one small
#      log (gen-gamedir's 4096 bytes), dated before the 41: an account's first run starts from
#      the log it sees (the watermark model sets its watermark to the newest log's time; the
#      model before it reads every log written since the data folder's first use), and one
#      -once then reads all 41, the same path for both builds. (The earlier per-log branch, one
#      -once per log added as the newest for a model that read only the newest log and those it
#      had marks of, is gone with that model.) Both first readings must send the logs' rows
#      (combatlog-scan of each, less the newest log's last minute, open while it is followed),
#      and the second start none;
#   c. a -once start after a stop, the followed (newest and only) log BIG (1G) long and read whole
#      by the start before it.
#
# (b) and (c) are timed by /usr/bin/time (wall, user + system CPU, peak resident memory). Every
# measured start runs on a fresh copy of the data folder its build's earlier start left, against
# the same devserver, so each is that same second start. Every round runs the builds in turn (in
# the reverse order every other round); RUNS rounds (5), medians. The devserver's count of tally
# rows is read before and after each measured start (with curl), and one more start of each build
# and case runs under strace (when there is one) to tell how many bytes of the logs it read.
#
#   bench/tail/start.sh OLD_BUILD NEW_BUILD
#
# The logs come from NEW_BUILD's gen-gamedir (the combat-log generator of gen-combatlog, with the
# logging character that of the game folder's account, which its saved file names), the 32 MiB
# chunk from its tail_bench. Each build's game folder gets its own copy of the logs (cp, their
# times kept): the program reads only files of one name, and two builds must share no file.
# Everything is written below $TMPDIR (default /tmp), about 6 GB at the most (the logs and the
# big log with their copies), and removed at exit. Environment: RUNS (5), LOGS (41), BIG (1G),
# RECORDS (200, records in the account's saved file), JOBS (4, logs generated at once).
set -uo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 OLD_BUILD NEW_BUILD" >&2
  exit 2
}
builds=("$1" "$2")
names=(old new)
bin=$2/bin
runs=${RUNS:-5}
nlogs=${LOGS:-41}
big=$(numfmt --from=iec "${BIG:-1G}") || exit 2
records=${RECORDS:-200}
jobs=${JOBS:-4}
for b in 0 1; do
  for t in ostrel-desktop tail_bench devserver; do
    [ -x "${builds[$b]}/bin/$t" ] || {
      echo "no ${builds[$b]}/bin/$t (a Release build with OSTREL_BENCH on)" >&2
      exit 2
    }
  done
done
for t in gen-gamedir combatlog-scan; do
  [ -x "$bin/$t" ] || {
    echo "no $bin/$t" >&2
    exit 2
  }
done
tmp=${TMPDIR:-/tmp}
# Room for the most held at once: the logs (41 of 14 to 54 MiB, 1,394 MiB) and their two copies
# with the big log while (b) is set up, or the logs' two copies and the big log with its two while
# (c) is (the pool and the big log are removed once copied), the chunk, and 512 MiB for the data
# folders and game folders.
pool_mib=0
for i in $(seq "$nlogs"); do pool_mib=$((pool_mib + 14 + (i * 17 + 20) % 41)); done
big_mib=$(((big + 1048575) >> 20))
peak_mib=$((3 * pool_mib + big_mib))
[ $((2 * pool_mib + 3 * big_mib)) -gt "$peak_mib" ] && peak_mib=$((2 * pool_mib + 3 * big_mib))
need_kib=$(((peak_mib + 32 + 512) * 1024))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 {print $4}')
if [ "$avail_kib" -lt "$need_kib" ]; then
  echo "$tmp has $((avail_kib / 1024)) MiB free, this run needs up to $((need_kib / 1024)) MiB" >&2
  exit 1
fi
work=$(mktemp -d "$tmp/tail-start.XXXXXX")
declare -A srv_pid srv_addr srv_origin srv_key
cleanup() {
  for p in "${srv_pid[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$(dirname "$0")/../desktop/lib.sh"

say() { echo "[$(date +%T)] $*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# server NAME BUILD: a devserver of BUILD on a free port, known as NAME.
server() {
  "$2/bin/devserver" -port 0 > "$work/srv-$1.out" 2>&1 &
  srv_pid[$1]=$!
  for _ in $(seq 100); do
    grep -q '^log-key ' "$work/srv-$1.out" 2> /dev/null && break
    sleep 0.1
  done
  srv_addr[$1]=$(awk '$1 == "address" {print $2}' "$work/srv-$1.out")
  srv_origin[$1]=$(awk '$1 == "log-origin" {print $2}' "$work/srv-$1.out")
  srv_key[$1]=$(awk '$1 == "log-key" {print $2}' "$work/srv-$1.out")
  [ -n "${srv_addr[$1]}" ] && [ -n "${srv_key[$1]}" ] || {
    echo "the devserver $1 did not start" >&2
    exit 1
  }
}

# once B SERVER GAME DATA OUT [TIMES]: one -once start of build B; its output in OUT.out and
# OUT.err (appended to OUT.log with the rest of the build's outputs); with TIMES, "wall cpu
# peakKiB" appended to that file.
once() {
  local b=$1 s=$2 game=$3 data=$4 out=$5 times=${6:-}
  local cmd=("${builds[$b]}/bin/ostrel-desktop" -once -server "${srv_addr[$s]}" -game "$game"
    -data "$data" -log-origin "${srv_origin[$s]}" -log-key "${srv_key[$s]}")
  local rc=0
  if [ -n "$times" ]; then
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.tmp" "${cmd[@]}" > "$out.out" 2> "$out.err" || rc=$?
    awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time.tmp" >> "$times"
  else
    "${cmd[@]}" > "$out.out" 2> "$out.err" || rc=$?
  fi
  { echo "== $out (exit $rc)"; cat "$out.out" "$out.err"; } >> "$work/${names[$b]}.log"
  [ "$rc" = 0 ] || {
    echo "${names[$b]}: -once exited $rc ($out)" >&2
    tail -3 "$out.err" >&2
  }
}

# game_folder DIR [keep]: a game folder of one account whose saved file names the logging
# character of the logs below; its Logs folder left empty, or with keep, holding gen-gamedir's
# log of 4096 bytes (WoWCombatLog-121526_100000.txt), dated a minute ago.
game_folder() {
  gen_gamedir --out "$1" --accounts 1 --records "$records" --combatlog 4096 --seed 1 || exit 1
  if [ "${2:-}" = keep ]; then
    touch -d "@$(($(date +%s) - 60))" "$game"/Logs/WoWCombatLog-*.txt
  else
    rm -f "$game"/Logs/WoWCombatLog-*.txt
  fi
}

# copy_logs DIR LOGS: copies of the logs in DIR, their times kept, into the Logs folder LOGS, each
# under its name without the pool's order prefix ("NN-").
copy_logs() {
  local f
  for f in "$1"/*; do
    cp --preserve=timestamps "$f" "$2/${f##*/[0-9][0-9]-}" || exit 1
  done
}

# gen_log SEED BYTES FILE: a combat log of SEED logged by the account's character.
gen_log() {
  "$bin/gen-gamedir" --out "$work/gen-$1" --accounts 1 --records 0 --combatlog "$2" --seed "$1" \
    > "$work/gen-$1.out" || {
    echo "gen-gamedir --seed $1 failed" >&2
    return 1
  }
  mv "$work/gen-$1/drive_c/Program Files (x86)/World of Warcraft/_razariz_/Logs/WoWCombatLog-121526_100000.txt" "$3"
  rm -rf "$work/gen-$1" "$work/gen-$1.out"
}

# scan_rows FILE...: the tally rows of the logs, as combatlog-scan (of NEW_BUILD) makes them, every
# minute closed at each log's end.
scan_rows() {
  local f
  for f in "$@"; do "$bin/combatlog-scan" "$f"; done | sed -n 's/.* tally=\([0-9]*\).*/\1/p' |
    awk '{s += $1} END {print s + 0}'
}

# open_rows FILE: the tally rows of the log's last minute, which stay open while it is followed.
open_rows() {
  "$bin/combatlog-scan" --json "$1" | sed -n 's/^{"tally":.*"Minute":\([0-9]*\).*/\1/p' |
    awk '{n[$1]++; if (NR == 1 || $1 > m) m = $1} END {print n[m] + 0}'
}

# rows SERVER: the tally rows the devserver took so far ("?" without curl).
rows() {
  command -v curl > /dev/null || {
    echo "?"
    return
  }
  curl -s "${srv_addr[$1]}/control/stats" | sed -n 's/.*"tallyRows":\([0-9]*\).*/\1/p'
}

# since COUNT SERVER: the tally rows the devserver took since it had COUNT.
since() {
  local now
  now=$(rows "$2")
  case "$1$now" in
    *'?'* | '') echo '?' ;;
    *) echo $((now - $1)) ;;
  esac
}

# said OUT: what a start said of its upload and of the combat logs it read.
said() {
  { grep -h '^files read' "$1.out" "$1.err"; grep -ho 'msg="combat log[^"]*"[^=]*=[^ ]*' "$1.out" "$1.err"; } |
    sed 's/^msg=//' | paste -sd ';' -
}

# The builds in this round's order: reversed every other round.
order() { if [ $(($1 % 2)) = 0 ]; then echo 1 0; else echo 0 1; fi; }

# rounds X: section X's timed starts, each build's from a copy of the data folder its first start
# left (snap-X-NAME), in game folder gameX[build], the builds in turn.
rounds() {
  local x=$1 i b n r0
  local -n games="game$x"
  for i in $(seq "$runs"); do
    for b in $(order "$i"); do
      n=${names[$b]}
      rm -rf "$work/data-$x-$n"
      cp -a "$work/snap-$x-$n" "$work/data-$x-$n"
      r0=$(rows "$x-$n")
      once "$b" "$x-$n" "${games[$b]}" "$work/data-$x-$n" "$work/second-$x-$n" "$work/$x-$b"
      since "$r0" "$x-$n" >> "$work/$x-$b.rows"
      echo "  round $i $n: $(tail -1 "$work/$x-$b") (wall s, CPU s, peak KiB);" \
        "$(said "$work/second-$x-$n"); tally rows sent $(tail -1 "$work/$x-$b.rows")" | tee -a "$work/$x-rounds"
    done
  done
}

say "tail start: $runs rounds, old ${builds[0]}, new ${builds[1]}; load $(load); $((avail_kib / 1024)) MiB free in $tmp"

echo "== a. tail_bench read, 32 MiB chunk"
"${builds[1]}/bin/tail_bench" gen 33554432 "$work/32m.txt"
for i in $(seq "$runs"); do
  for b in $(order "$i"); do
    TMPDIR=$work "${builds[$b]}/bin/tail_bench" read "$work/32m.txt" 2>> "$work/${names[$b]}.log" |
      tee -a "$work/a-$b.txt" | sed "s/^/  round $i ${names[$b]}: /"
  done
done
rm -f "$work/32m.txt"
for b in 0 1; do
  # "read N bytes: cpu C s, wall W s, R MB/s cpu; deaths D, tally rows T; page faults F"
  sed 's/[,:;]/ /g' "$work/a-$b.txt" | awk '{print $5, $8, $14, $17, $20}' > "$work/a-$b.cols"
  awk -v n="${names[$b]}" -v c="$(med "$work/a-$b.cols" 1)" -v w="$(med "$work/a-$b.cols" 2)" \
    -v f="$(med "$work/a-$b.cols" 5)" -v d="$(med "$work/a-$b.cols" 3)" -v r="$(med "$work/a-$b.cols" 4)" \
    'BEGIN {printf "a %s: cpu %.3f s (%.0f MB/s), wall %.3f s, %d page faults; deaths %d, tally rows %d\n",
      n, c, 33554432 / 1e6 / c, w, f, d, r}' | tee -a "$work/summary"
done

say "== generating $nlogs logs and the $big log (load $(load))"
mkdir -p "$work/pool" "$work/big"
pids=()
for i in $(seq "$nlogs"); do
  # 14 to 54 MiB, each size once over 41 logs; the newest 34 MiB.
  mib=$((14 + (i * 17 + 20) % 41))
  name=$(date -u -d "2026-11-06 + $i days" +WoWCombatLog-%m%d%y_200000.txt)
  gen_log $((100 + i)) $((mib << 20)) "$work/pool/$(printf %02d "$i")-$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || exit 1
    pids=("${pids[@]:1}")
  fi
done
gen_log 7 "$big" "$work/big/WoWCombatLog-121726_200000.txt" &
pids+=($!)
for p in "${pids[@]}"; do wait "$p" || exit 1; done
pool=$(du -sb "$work/pool" | cut -f1)
bigsize=$(stat -c %s "$work/big/WoWCombatLog-121726_200000.txt")
newest=$(ls "$work/pool" | tail -1)
say "logs: $nlogs, $pool bytes; the newest $(stat -c %s "$work/pool/$newest") bytes; the big log $bigsize bytes"
scanned=$(scan_rows "$work"/pool/*)
open=$(open_rows "$work/pool/$newest")

echo "== b. -once over $nlogs logs, the second start"
for b in 0 1; do
  n=${names[$b]}
  game_folder "$work/wine-b-$n" keep
  gameb[$b]=$game
  server "b-$n" "${builds[$b]}"
  # The data folder is made over the small log alone, before the logs are dated: the account's
  # first run reads it, the 41 come after.
  once "$b" "b-$n" "$game" "$work/data-b-$n" "$work/init-b-$n"
  init_rows[$b]=$(rows "b-$n")
  [ "$b" = 0 ] && small_rows=$(scan_rows "$game"/Logs/WoWCombatLog-*.txt)
  echo "b $n: the data folder's first run (the small log) sent ${init_rows[$b]} tally rows;" \
    "it said: $(said "$work/init-b-$n")"
done
t0=$(date +%s)
i=0
for f in "$work"/pool/*; do
  i=$((i + 1))
  touch -d "@$((t0 + i))" "$f"
done
while [ "$(date +%s)" -le $((t0 + nlogs)) ]; do sleep 1; done
for b in 0 1; do copy_logs "$work/pool" "${gameb[$b]}/Logs"; done
rm -rf "$work/pool"
for b in 0 1; do
  n=${names[$b]}
  once "$b" "b-$n" "${gameb[$b]}" "$work/data-b-$n" "$work/first-b-$n" "$work/first-b-$n.times"
  awk -v n="$n" '{printf "b %s first reading: %.2f s wall, %.2f s CPU, peak %d KiB\n", n, $1, $2, $3}' \
    "$work/first-b-$n.times" | tee -a "$work/summary"
  first_rows[$b]=$(since "${init_rows[$b]}" "b-$n")
  echo "b $n: the devserver took ${first_rows[$b]} tally rows from the first reading" | tee -a "$work/summary"
  echo "  it said: $(said "$work/first-b-$n")"
  cp -a "$work/data-b-$n" "$work/snap-b-$n"
done
# Every row of the logs goes once by the end of the first reading but those of the newest log's
# last minute, still open.
echo "b: the logs hold $((scanned + small_rows)) tally rows (combatlog-scan; $small_rows of the small log)," \
  "$open of them in the newest log's last minute: the two starts send $((scanned + small_rows - open))" |
  tee -a "$work/summary"
if [ "${init_rows[0]} ${first_rows[0]}" = "${init_rows[1]} ${first_rows[1]}" ]; then
  echo "b: both builds sent the same tally rows (${init_rows[0]}, then ${first_rows[0]})" | tee -a "$work/summary"
else
  echo "b: the builds sent DIFFERENT tally rows: old ${init_rows[0]}, then ${first_rows[0]};" \
    "new ${init_rows[1]}, then ${first_rows[1]}" | tee -a "$work/summary"
fi
rounds b

echo "== c. -once after a stop, the followed log $bigsize bytes, read whole before"
for b in 0 1; do
  n=${names[$b]}
  game_folder "$work/wine-c-$n"
  gamec[$b]=$game
  cp --preserve=timestamps "$work/big/WoWCombatLog-121726_200000.txt" "$game/Logs/" || exit 1
  server "c-$n" "${builds[$b]}"
  once "$b" "c-$n" "$game" "$work/data-c-$n" "$work/first-c-$n" "$work/first-c-$n.times"
  awk -v n="$n" '{printf "c %s first start: %.2f s wall, %.2f s CPU, peak %d KiB\n", n, $1, $2, $3}' \
    "$work/first-c-$n.times" | tee -a "$work/summary"
  echo "  it said: $(said "$work/first-c-$n"); tally rows sent $(rows "c-$n")"
  cp -a "$work/data-c-$n" "$work/snap-c-$n"
done
rm -rf "$work/big"
rounds c

# How much of the Logs folder one more such start reads (untimed, under strace when there is one).
if command -v strace > /dev/null; then
  for x in b c; do
    for b in 0 1; do
      n=${names[$b]}
      rm -rf "$work/data-$x-$n"
      cp -a "$work/snap-$x-$n" "$work/data-$x-$n"
      [ $x = b ] && g=${gameb[$b]} || g=${gamec[$b]}
      strace -f -y -e trace=read,pread64 -o "$work/strace.out" "${builds[$b]}/bin/ostrel-desktop" -once \
        -server "${srv_addr[$x-$n]}" -game "$g" -data "$work/data-$x-$n" -log-origin "${srv_origin[$x-$n]}" \
        -log-key "${srv_key[$x-$n]}" > /dev/null 2>&1
      awk -v x="$x" -v n="$n" '/\/Logs\/WoWCombatLog-/ && $NF ~ /^[0-9]+$/ {
        s += $NF; match($0, /\/Logs\/WoWCombatLog-[^>]*/); f[substr($0, RSTART, RLENGTH)] += $NF } END {
        c = 0; m = 0; for (k in f) { c++; if (f[k] > m) m = f[k] }
        printf "%s %s second start read %d bytes of %d combat log(s), at most %d of one (strace)\n",
          x, n, s, c, m }' \
        "$work/strace.out" | tee -a "$work/summary"
      rm -f "$work/strace.out"
    done
  done
fi

for x in b c; do
  for b in 0 1; do
    f=$work/$x-$b
    awk -v x="$x" -v n="${names[$b]}" -v w="$(med "$f" 1)" -v c="$(med "$f" 2)" -v m="$(med "$f" 3)" \
      -v r="$(paste -sd, "$f.rows")" \
      'BEGIN {printf "%s %s second start: %.2f s wall, %.2f s CPU, peak %.1f MiB (medians); tally rows sent %s\n",
        x, n, w, c, m / 1024, r}' | tee -a "$work/summary"
  done
  awk -v x="$x" -v w0="$(med "$work/$x-0" 1)" -v w1="$(med "$work/$x-1" 1)" -v c0="$(med "$work/$x-0" 2)" \
    -v c1="$(med "$work/$x-1" 2)" -v m0="$(med "$work/$x-0" 3)" -v m1="$(med "$work/$x-1" 3)" 'BEGIN {
      r = w1 / w0
      printf "%s new / old: %.2fx wall, %.2fx CPU, %.2fx peak", x, r, c1 / (c0 > 0 ? c0 : 0.005), m1 / m0
      if (x == "b") printf "; goal at most 1.5x: %s", r <= 1.5 ? "met" : "NOT met"
      printf "\n" }' | tee -a "$work/summary"
done

echo "== what the programs said (warnings and errors, by build; app.log of the data folders too)"
for b in 0 1; do
  n=${names[$b]}
  cat "$work"/data-[bc]-"$n"/app.log >> "$work/$n.log" 2> /dev/null
  echo "-- $n: $(grep -ciE 'warn|error|fail' "$work/$n.log") lines"
  grep -iE 'warn|error|fail' "$work/$n.log" | sed -E 's/^time=[^ ]+ //; s/ server=[^ ]+//' | cut -c1-200 |
    sort | uniq -c | sort -rn | head -12
done
echo "== summary (load at the end $(load))"
cat "$work/summary"
