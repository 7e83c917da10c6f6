#!/usr/bin/env bash
# The -once passes of two or more builds side by side, as bench/run-all's rows 5 to 7 run them:
# a game folder from gen-gamedir with ACCOUNTS accounts of RECORDS records each, then in every
# round and for each build in turn (in the reverse order every other round) a fresh devserver
# and data folder, a first -once pass (every record uploaded) and the timed second one (nothing
# new), and after the builds `luasv-dump` of the accounts' saved files as the anchor of the same
# round. Prints, per account count and build, the medians of the first pass (wall, client CPU)
# and of the second (wall, CPU, page faults), the second pass against the read, and each
# round's figures.
#
#   bench/desktop/once-side.sh BUILD_DIR [BUILD_DIR...]
#
# The devserver, gen-gamedir, luasv-dump and timeit come from the first build. Environment: RUNS
# (7), RECORDS (20000), ACCOUNTS ("1 2").
set -uo pipefail
[ $# -ge 1 ] || {
  echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2
  exit 2
}
builds=("$@")
bin=${builds[0]}/bin
runs=${RUNS:-7}
records=${RECORDS:-20000}
accounts_list=${ACCOUNTS:-"1 2"}
work=$(mktemp -d "${TMPDIR:-/tmp}/once-side.XXXXXX")
devserver_pid=""
cleanup() {
  [ -n "$devserver_pid" ] && kill "$devserver_pid" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$(dirname "$0")/lib.sh"

# timed FILE CMD...: runs CMD under bench/timeit, appends "wall cpu minorFaults" to FILE.
timed() {
  local file=$1
  shift
  "$bin/timeit" "$work/time.tmp" "$@" > "$work/out" 2> "$work/err" || {
    echo "failed: $*" >&2
    tail -3 "$work/err" >&2
  }
  awk '{printf "%s %.3f %s\n", $1, $2 + $3, $5}' "$work/time.tmp" >> "$file"
}

echo "once-side: $runs rounds, $records records an account, load $(cut -d' ' -f1-3 /proc/loadavg)"
for accounts in $accounts_list; do
  gen_gamedir --out "$work/wine$accounts" --accounts "$accounts" --records "$records" --duels 5
  # The restore addon keeps its build only for saved files that last changed 5 s or more before
  # they were read: let the new ones settle, as a user's would have.
  sleep 6
  find "$game/WTF/Account" -mindepth 3 -maxdepth 3 -path '*/SavedVariables/OstrelHollowmere.lua' > "$work/files"
  for i in $(seq "$runs"); do
    # Every other round takes the builds in the reverse order, so neither always runs just after
    # the other (the game folder's restore and link addon files are shared between them).
    order=("${!builds[@]}")
    [ $((i % 2)) = 0 ] && order=($(printf '%s\n' "${order[@]}" | tac))
    for b in "${order[@]}"; do
      start_devserver || exit 1
      data=$work/data-$accounts-$b-$i
      timed "$work/first-$accounts-$b" "${builds[$b]}/bin/ostrel-desktop" -once -server "$address" \
        -game "$game" -data "$data" -log-origin "$origin" -log-key "$key"
      timed "$work/second-$accounts-$b" "${builds[$b]}/bin/ostrel-desktop" -once -server "$address" \
        -game "$game" -data "$data" -log-origin "$origin" -log-key "$key"
      grep -q "sent 0:" "$work/out" || echo "round $i build $b: the second pass sent something" >&2
      rm -rf "$data"
    done
    timed "$work/read-$accounts" sh -c \
      'while IFS= read -r f; do "$1" "$f" > /dev/null || exit 1; done < "$2"' sh "$bin/luasv-dump" "$work/files"
  done
  r=$(med "$work/read-$accounts" 1)
  echo "== $accounts account(s) x $records records; luasv-dump of the saved file(s) $r s"
  for b in "${!builds[@]}"; do
    f=$work/first-$accounts-$b s=$work/second-$accounts-$b
    awk -v fw="$(med "$f" 1)" -v fc="$(med "$f" 2)" -v sw="$(med "$s" 1)" -v sc="$(med "$s" 2)" \
      -v sf="$(med "$s" 3)" -v r="$r" -v name="${builds[$b]}" 'BEGIN {
        printf "%s: first %.2f s wall, %.2f s CPU; second %.3f s wall, %.3f s CPU, %d page faults: %.1fx the read\n",
          name, fw, fc, sw, sc, sf, sw / r }'
    echo "  second pass, wall by round: $(awk '{printf "%s ", $1}' "$s")"
  done
  echo "  luasv-dump by round: $(awk '{printf "%s ", $1}' "$work/read-$accounts")"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
