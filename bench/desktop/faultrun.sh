#!/usr/bin/env bash
# A tray instance run for DURATION seconds (default 1800) against a devserver that misbehaves on
# purpose, to show that nothing is lost: every record of every saved file ends up accepted by
# the server exactly once.
#
# The program runs in tray mode (headless, no display) on a generated game folder of ACCOUNTS
# WoW accounts with RECORDS records each. While it runs:
#   - every STEP seconds a fault is scripted through the devserver's POST /control/faults on
#     the paths beside the uploads ("*" for any API path, the catch-up, the key information, the
#     public log's checkpoint): 429 with Retry-After, 503, slow answers;
#   - GROWTHS times the saved files grow by 150 to 750 records each, rewritten whole as the game
#     writes them (gen-gamedir again with more records; the earlier ones stay as they were), and
#     just before each growth a burst of faults waits for the uploads it brings: 429 with and
#     without Retry-After, 503, slow answers, answers slower than the client's 30 s time-out and
#     cut answers (the records taken, the answer lost), answers with a bad signature;
#   - for a stretch the public log shows a forked history (same size, another first entry), and
#     later for another a log whose tiles are missing, each until the program has met it (at
#     most 11 minutes), then the honest log again and one growth more, so that the log check
#     that follows its upload meets the honest log.
# Then the faults stop (the queue is emptied) and a calm tail of at most TAIL seconds (default
# 600) lets the program catch up. The checks, against the devserver's own store
# (GET /control/records): every record ID of the final saved files (lua5.1 reads them) is held
# under the account's key, accepted once and none missing; nothing else accepted under it, no
# conflicts, nothing rejected; the account's state.json marks each ID "sent"; the program logged
# the forked log ("THE PUBLIC LOG FAILED ITS CHECK"), checked the honest log after it, and ran as
# one process from start to end (one "starting" line). A summary follows: records, faults served
# by kind, uploads, duplicates, retries seen in the log, CPU and resident memory; then the stop
# by SIGTERM. Exit status 1 when a check fails.
#
#   bench/desktop/faultrun.sh [BUILD_DIR]    (default: build, the Release build of scripts/build)
#
# Settable: DURATION, TAIL, STEP (default 12), ACCOUNTS (2), RECORDS (1500), GROWTHS (6), SEED (1:
# the seed of the fault script's choices), SAMPLE (10, seconds between CPU and memory readings), KEEP=1
# keeps the scratch folder (the program's app.log, the devserver's answers) and prints it.
# A short run to try the script: DURATION=240 TAIL=300 bench/desktop/faultrun.sh
set -euo pipefail
build=${1:-build}
bin=$build/bin
duration=${DURATION:-1800}
tail_max=${TAIL:-600}
step=${STEP:-12}
accounts=${ACCOUNTS:-2}
records=${RECORDS:-1500}
growths=${GROWTHS:-6}
sample=${SAMPLE:-10}
RANDOM=${SEED:-1}
work=$(mktemp -d)
devserver_pid=""
tray_pid=""
sampler_pid=""
cleanup() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$tray_pid" ]; then kill "$tray_pid" 2>/dev/null || true; fi
  if [ -n "$devserver_pid" ]; then kill "$devserver_pid" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
command -v lua5.1 >/dev/null && command -v jq >/dev/null && command -v curl >/dev/null ||
  { echo "faultrun needs lua5.1, jq and curl" >&2; exit 1; }

. "$(dirname "$0")/lib.sh"
gamedir_flags=(--out "$work/wine" --accounts "$accounts" --duels 5 --seed 1)
gen_gamedir "${gamedir_flags[@]}" --records "$records"
mapfile -t saved_files < <(awk '$1 == "account" {sub(/.* file /, ""); print}' "$work/gamedir.out")
mapfile -t account_names < <(awk '$1 == "account" {print $2}' "$work/gamedir.out")
start_devserver
applog=$work/data/app.log

ctl() {  # METHOD PATH [BODY]: a control request; prints the answer
  if [ "$1" = POST ]; then  # with a length even when empty, which the devserver wants
    curl -sS -f -X POST -H 'Content-Type: application/json' --data-binary "${3:-}" "$address$2"
  else
    curl -sS -f -X "$1" "$address$2"
  fi
}
t0=$(date +%s)
elapsed() { echo $(($(date +%s) - t0)); }
fault() {  # JSON of one or more faults
  ctl POST /control/faults "$1" > /dev/null
  echo "$(elapsed)s fault $1" >> "$work/script.log"
}
log_mode() {
  ctl POST "/control/log?mode=$1" > /dev/null
  echo "$(elapsed)s log $1" >> "$work/script.log"
}
logged() {  # lines of the program's log holding a text
  local n
  n=$(grep -c -- "$1" "$applog" 2>/dev/null) || true
  echo "${n:-0}"
}
alive() {
  if ! kill -0 "$tray_pid" 2>/dev/null; then
    echo "FAIL: the program ended during the run; the end of its log:" >&2
    tail -n 30 "$applog" >&2 || true
    tray_pid=""
    exit 1
  fi
}
last_line() {  # the number of the last line of the program's log holding a text; 0: none
  local n
  n=$(grep -n -- "$1" "$applog" 2>/dev/null | tail -n 1 | cut -d: -f1) || true
  echo "${n:-0}"
}

# The first registrations and uploads meet faults too.
fault '[{"path":"/v1/keys","status":503},{"path":"/v1/records","status":429,"headers":{"Retry-After":"3"}}]'
start_tray -server "$address" -game "$game" -data "$work/data" -log-origin "$origin" -log-key "$key"

# CPU time (utime + stime of /proc/PID/stat, threads included) and resident memory, sampled.
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$tray_pid/stat"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$tray_pid/status"; }
(
  while c=$(cpu 2>/dev/null) && r=$(rss 2>/dev/null); do
    echo "$(date +%s.%N) $c $r" >> "$work/samples"
    sleep "$sample"
  done
) &
sampler_pid=$!

# A fault for the paths beside the uploads; the public log's checkpoint only once the forked log
# was met, so that the checks the log's stretches wait for are not spoilt.
side_fault() {
  local kinds=7
  [ "$mode" = honest ] && [ "$fork_done" = 1 ] && kinds=9
  case $((RANDOM % kinds)) in
    0) fault "{\"path\":\"*\",\"status\":503,\"times\":$((1 + RANDOM % 3))}" ;;
    1) fault "{\"path\":\"*\",\"status\":429,\"headers\":{\"Retry-After\":\"$((1 + RANDOM % 10))\"}}" ;;
    2) fault "{\"path\":\"*\",\"delayMs\":$((1000 + RANDOM % 5000)),\"times\":$((1 + RANDOM % 3))}" ;;
    3) fault '{"path":"/v1/catchup","status":503}' ;;
    4) fault "{\"path\":\"/v1/catchup\",\"delayMs\":$((2000 + RANDOM % 8000))}" ;;
    5) fault '{"path":"/v1/keys/me","status":503,"times":2}' ;;
    6) fault '{"path":"/v1/account-code","status":500}' ;;
    7) fault '{"path":"/log/checkpoint","status":503}' ;;
    8) fault "{\"path\":\"/log/checkpoint\",\"delayMs\":$((500 + RANDOM % 4000))}" ;;
  esac
}
# A fault that waits for an upload of records.
upload_fault() {
  case $((RANDOM % 9)) in
    0 | 1) fault "{\"path\":\"/v1/records\",\"status\":429,\"headers\":{\"Retry-After\":\"$((1 + RANDOM % 15))\"}}" ;;
    2) fault '{"path":"/v1/records","status":429}' ;;  # no Retry-After: the client's own 30 s
    3) fault "{\"path\":\"/v1/records\",\"status\":503,\"times\":$((1 + RANDOM % 2))}" ;;
    4) fault "{\"path\":\"/v1/records\",\"delayMs\":$((2000 + RANDOM % 10000))}" ;;
    5) fault '{"path":"/v1/records","delayMs":33000}' ;;  # past the client's time-out
    6) fault '{"path":"/v1/records","truncate":64}' ;;
    7) fault '{"path":"/v1/records","signature":"bad"}' ;;
    8) fault '{"path":"/v1/records","status":503,"body":"<html>down for maintenance</html>"}' ;;
  esac
}

# Up, and the start-up uploads done.
for _ in $(seq 1200); do
  alive
  [ "$(logged 'msg=uploaded')" -gt 0 ] && break
  sleep 0.5
done
rss_start=$(rss)
echo "started: $accounts accounts, $records records each; the first uploads after $(elapsed) s"

total=$records
growth_at=()
for k in $(seq "$growths"); do growth_at+=($((duration * k / (growths + 1)))); done
fork_growth=$(((growths * 2 + 4) / 5))     # the growth nearest 40% of the run
tiles_growth=$(((growths * 3 + 3) / 4))    # and nearest 75%
[ "$tiles_growth" -le "$fork_growth" ] && tiles_growth=$((fork_growth + 1))
next_growth=0
mode=honest mode_since=0 mode_seen=0 fork_done=0 tiles_done=0
failed0=0 warned0=0

grown=0
grow() {
  grown=$((grown + 1))
  total=$((total + 150 + RANDOM % 601))
  gen_gamedir "${gamedir_flags[@]}" --records "$total"
  echo "$(elapsed)s grew to $total records each" >> "$work/script.log"
  echo "  $(elapsed) s: the saved files grew to $total records each"
}

while [ "$(elapsed)" -lt "$duration" ]; do
  alive
  now=$(elapsed)
  # The log's stretches: until the program met the fault (and 20 s more), at most 11 minutes.
  if [ "$mode" = fork ]; then
    if [ "$mode_seen" = 0 ] && [ "$(logged 'THE PUBLIC LOG FAILED ITS CHECK')" -gt "$failed0" ]; then
      mode_seen=$now
      echo "  $now s: the program caught the forked log"
    fi
    if { [ "$mode_seen" != 0 ] && [ $((now - mode_seen)) -ge 20 ]; } || [ $((now - mode_since)) -ge 660 ]; then
      log_mode honest; mode=honest; fork_done=1
      echo "  $now s: the public log honest again"
      grow  # so that the check 30 s after the upload meets the honest log
    fi
  elif [ "$mode" = missing-tile ]; then
    if [ "$mode_seen" = 0 ] && [ "$(logged "couldn't prove")" -gt "$warned0" ]; then
      mode_seen=$now
      echo "  $now s: the program met the log that can't prove its checkpoint"
    fi
    if { [ "$mode_seen" != 0 ] && [ $((now - mode_seen)) -ge 20 ]; } || [ $((now - mode_since)) -ge 660 ]; then
      log_mode honest; mode=honest; tiles_done=1
      echo "  $now s: the public log honest again"
      grow
    fi
  fi
  if [ "$next_growth" -lt "$growths" ] && [ "$now" -ge "${growth_at[$next_growth]}" ]; then
    next_growth=$((next_growth + 1))
    checked=$(grep -cE 'msg="?log checked"? entries=[1-9]' "$applog" || true)
    if [ "$mode" = honest ] && [ "$fork_done" = 0 ] && [ "$next_growth" -ge "$fork_growth" ] && [ "$checked" -gt 0 ]; then
      # The pass that sends the new records brings the log check forward to 30 s after it.
      failed0=$(logged 'THE PUBLIC LOG FAILED ITS CHECK')
      log_mode fork; mode=fork; mode_since=$now; mode_seen=0
      echo "  $now s: the public log forked"
    elif [ "$mode" = honest ] && [ "$fork_done" = 1 ] && [ "$tiles_done" = 0 ] && [ "$next_growth" -ge "$tiles_growth" ] &&
      [ "$(last_line 'msg="log checked"')" -gt "$(last_line 'THE PUBLIC LOG FAILED ITS CHECK')" ]; then
      warned0=$(logged "couldn't prove")
      log_mode missing-tile; mode=missing-tile; mode_since=$now; mode_seen=0
      echo "  $now s: the public log's tiles missing"
    else
      for _ in $(seq $((2 + RANDOM % 4))); do upload_fault; done
    fi
    grow
  fi
  queued=$(ctl GET /control/faults | jq .queued)
  [ "$queued" -lt 12 ] && side_fault
  sleep "$step"
done
[ "$mode" = honest ] || { log_mode honest; mode=honest; }

# The calm tail: no faults, the honest log; wait for the server to hold every record.
ctl DELETE /control/faults > /dev/null
echo "$(elapsed)s faults stopped" >> "$work/script.log"
tail_start=$(elapsed)
expected() {  # the record IDs of a saved file that the program uploads (not the test records)
  lua5.1 - "$1" <<'LUA' | LC_ALL=C sort
dofile(arg[1])
for _, r in pairs(OstrelDB.records) do
  local id = tostring(r.id)
  if not r.test and id:sub(1, 5) ~= "TEST:" then print(id) end
end
LUA
}
: > "$work/expected.all"
for i in "${!saved_files[@]}"; do
  expected "${saved_files[$i]}" > "$work/expected.$i"
  cat "$work/expected.$i" >> "$work/expected.all"
done
want=$(wc -l < "$work/expected.all")
while :; do
  alive
  held=$(ctl GET '/control/records?ids=0' | jq '[.keys[].held] | add // 0')
  last_fail=$(last_line 'THE PUBLIC LOG FAILED ITS CHECK')
  last_warn=$(last_line 'log check failed; will retry')
  [ "$last_warn" -gt "$last_fail" ] && last_fail=$last_warn
  last_ok=$(last_line 'msg="log checked"')
  if [ "$held" -ge "$want" ] && [ "$last_ok" -gt "$last_fail" ]; then break; fi
  if [ $(($(elapsed) - tail_start)) -ge "$tail_max" ]; then
    echo "the calm tail ended after $tail_max s without the server holding every record or a clean log check"
    break
  fi
  sleep 5
done
sleep 10  # the passes in flight finish
alive
tail_took=$(($(elapsed) - tail_start))
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""

# ---- The checks ----
ctl GET /control/records > "$work/records.json"
ctl GET /control/faults > "$work/faults.json"
ctl GET /control/requests > "$work/requests.json"
ctl GET /control/stats > "$work/stats.json"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
echo
echo "== checks"
for i in "${!saved_files[@]}"; do
  name=${account_names[$i]}
  n=$(wc -l < "$work/expected.$i")
  first=$(head -n 1 "$work/expected.$i")
  k=$(jq -r --arg id "$first" '[.keys[] | select(any(.ids[]; . == $id))][0].key // ""' "$work/records.json")
  if [ -z "$k" ]; then
    fail "$name: none of its $n records is held by the server"
    continue
  fi
  jq -r --arg k "$k" '.keys[] | select(.key == $k) | .ids[]' "$work/records.json" | LC_ALL=C sort > "$work/held.$i"
  missing=$(LC_ALL=C comm -23 "$work/expected.$i" "$work/held.$i" | wc -l)
  extra=$(LC_ALL=C comm -13 "$work/expected.$i" "$work/held.$i" | wc -l)
  read -r acc dup con rej < <(jq -r --arg k "$k" '.keys[] | select(.key == $k) |
    "\(.accepted) \(.duplicates) \(.conflicts) \(.rejected)"' "$work/records.json")
  marked=$(jq --slurpfile want <(jq -R . "$work/expected.$i") \
    '(.sent // {}) as $m | [$want[] | select($m[.] == "sent")] | length' "$work/data/accounts/$name/state.json")
  other=$(jq '[.sent // {} | to_entries[] | select(.value | startswith("rejected"))] | length' \
    "$work/data/accounts/$name/state.json")
  echo "$name: $n records in the saved file; held $((n - missing)), missing $missing, other records under its key $extra;" \
    "accepted $acc, duplicates answered $dup, conflicts $con, rejected $rej; state.json marks $marked sent, $other rejected"
  [ "$missing" = 0 ] || fail "$name: $missing records missing, e.g. $(LC_ALL=C comm -23 "$work/expected.$i" "$work/held.$i" | head -n 3 | tr '\n' ' ')"
  [ "$extra" = 0 ] || fail "$name: $extra records under its key that its saved file doesn't hold"
  [ "$acc" = "$n" ] || fail "$name: $acc records accepted for $n records (each once: none twice)"
  [ "$con" = 0 ] || fail "$name: $con conflicts"
  [ "$rej" = 0 ] || fail "$name: $rej rejected"
  [ "$marked" = "$n" ] || fail "$name: state.json marks $marked of $n records sent"
  [ "$other" = 0 ] || fail "$name: state.json marks $other items rejected"
done
keys_held=$(jq '.keys | length' "$work/records.json")
[ "$keys_held" = "${#saved_files[@]}" ] || fail "records held under $keys_held keys for ${#saved_files[@]} accounts"
forks=$(logged 'THE PUBLIC LOG FAILED ITS CHECK')
unproven=$(logged "couldn't prove")
[ "$forks" -gt 0 ] || fail "the program never logged the forked public log"
[ "$unproven" -gt 0 ] || echo "note: the log without tiles was not met (no \"couldn't prove\" in the log)"
[ "$last_ok" -gt "$last_fail" ] || fail "no clean log check after the last failed one"
starts=$(logged 'msg=starting')
[ "$starts" = 1 ] || fail "the program logged $starts starts"
[ "$(logged 'level=ERROR msg=stopped')" = 0 ] || fail "the program logged that it stopped"
[ "$failures" = 0 ] && echo "every record of every saved file is held by the server, accepted once"

# ---- The summary ----
echo
echo "== summary"
echo "run: $duration s of faults, a calm tail of $tail_took s; $grown growths of the saved files"
echo "records: $want in ${#saved_files[@]} saved files at the end ($records each at the start, $total each at the end)"
echo "faults served by kind: $(jq -r '.served | to_entries | map("\(.key) \(.value)") | join(", ")' "$work/faults.json")"
echo "faults served by path:"
jq -r '.byPath | to_entries[] | "  \(.key): " + (.value | to_entries | map("\(.key) \(.value)") | join(", "))' "$work/faults.json"
echo "public log: forked $(grep -c 'log fork' "$work/script.log" || true) time(s), tiles missing $(grep -c 'log missing-tile' "$work/script.log" || true) time(s);" \
  "\"THE PUBLIC LOG FAILED ITS CHECK\" logged $forks time(s), \"couldn't prove\" $unproven;" \
  "ledger alerts received $(jq .ledgerAlerts "$work/stats.json")"
echo "requests: records $(jq '."/v1/records" // 0' "$work/requests.json"), catch-up $(jq '."/v1/catchup" // 0' "$work/requests.json")," \
  "checkpoint $(jq '."/log/checkpoint" // 0' "$work/requests.json"), all $(jq '[.[]] | add' "$work/requests.json")"
awk '/msg=uploaded/ {
    n++
    for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[1] ~ /^(sent|accepted|duplicates|conflicts|rejected)$/) s[kv[1]] += kv[2]
  } END {
    printf "uploads logged: %d passes that sent records: sent %d, accepted %d, duplicates %d, conflicts %d, rejected %d\n",
      n, s["sent"], s["accepted"], s["duplicates"], s["conflicts"], s["rejected"]
  }' "$applog"
echo "duplicates answered by the server: $(jq '[.keys[].duplicates] | add // 0' "$work/records.json")"
echo "retries seen in the log: \"upload failed; will retry\" $(logged 'upload failed; will retry')," \
  "\"log check failed; will retry\" $(logged 'log check failed; will retry')"
echo "warnings and errors logged, by message:"
grep -E 'level=(WARN|ERROR)' "$applog" | sed -E 's/.*level=(WARN|ERROR) msg=("[^"]*"|[^ ]*).*/\1 \2/' |
  sort | uniq -c | sort -rn | sed 's/^/  /' || true
awk -v hz="$ticks" -v t0="$t0" -v r0="$rss_start" -v every="$sample" '{
    if (NR > 1 && $1 > t) { d = ($2 - c) / hz / ($1 - t); if (d > peak) peak = d }
    t = $1; c = $2; r = $3; if (r > rmax) rmax = r
  } END {
    wall = t - t0
    printf "CPU: %.2f%% of one core on average over %.0f s (%.1f s of CPU in all), at most %.1f%% over %d s\n",
      100 * c / hz / wall, wall, c / hz, 100 * peak, every
    printf "resident memory: %.1f MB when the first uploads were done, %.1f MB at the end, %.1f MB at most\n",
      r0 / 1024, r / 1024, rmax / 1024
  }' "$work/samples"
echo "resident memory over the run (MB, every tenth of the samples): $(awk '{t[NR] = $1; r[NR] = $3} END {
    for (i = 1; i <= 10; i++) { k = int(NR * i / 10); if (k < 1) k = 1; printf "%s%.1f", (i > 1 ? " " : ""), r[k] / 1024 } }' "$work/samples")"

s0=$(date +%s.%N)
kill -TERM "$tray_pid"
status=0; wait "$tray_pid" || status=$?
tray_pid=""
s1=$(date +%s.%N)
awk -v a="$s0" -v b="$s1" -v st="$status" 'BEGIN { printf "SIGTERM: stopped in %.2f s, exit status %d\n", b - a, st }'
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
if [ "${KEEP:-0}" = 1 ]; then cp "$applog" "$work/app.log.final"; fi
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
