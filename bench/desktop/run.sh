#!/usr/bin/env bash
# The -once pass on a 20,000-record saved file against the devserver on loopback: wall time and
# peak resident memory of the whole process, first pass (a fresh data folder: keys made, every
# record signed and uploaded in 40 batches, the public log checked) and second pass (nothing
# changed: the file read again, nothing sent, the log checked). Best of RUNS runs each; then the
# same without the log check, and without the restore addon's pass (keepAddonData off).
#
#   bench/desktop/run.sh [BUILD_DIR]      (default: build, the Release build of scripts/build)
#
# Needs /usr/bin/time (GNU time). RECORDS and RUNS may be set in the environment.
set -euo pipefail
build=${1:-build}
bin=$build/bin
records=${RECORDS:-20000}
runs=${RUNS:-5}
work=$(mktemp -d)
devserver_pid=""
cleanup() {
  if [ -n "$devserver_pid" ]; then kill "$devserver_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
gen_gamedir --out "$work/wine" --accounts 1 --records "$records" --duels 20
echo "saved file: $(stat -c %s "$game/WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua") bytes, $records records"

# One measured pass; prints "<seconds> <peak KiB>" and keeps the program's output.
measure() {
  local data=$1 logkey=$2
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$bin/ostrel-desktop" -once -server "$address" \
    -game "$game" -data "$data" -log-origin "$origin" -log-key "$logkey" \
    > "$work/pass.out" 2> "$work/pass.err" || { cat "$work/pass.err" >&2; exit 1; }
  cat "$work/time.out"
}

best() { sort -n | head -n 1; }

n=0
for mode in "with the public-log check" "sync only (-log-key \"\")" "sync only, no restore pass (keepAddonData off)"; do
  n=$((n + 1))
  echo "== $mode"
  first=() second=()
  for i in $(seq "$runs"); do
    start_devserver  # a fresh server each run, so the first pass uploads everything again
    logkey=$key
    [ "$mode" = "with the public-log check" ] || logkey=""
    if [ $n = 3 ]; then
      mkdir -p "$work/data-$n-$i"
      echo '{"keepAddonData": false}' > "$work/data-$n-$i/settings.json"
    fi
    first+=("$(measure "$work/data-$n-$i" "$logkey")")
    grep -q "sent $records:" "$work/pass.out" || { cat "$work/pass.out" >&2; exit 1; }
    second+=("$(measure "$work/data-$n-$i" "$logkey")")
    grep -q "sent 0:" "$work/pass.out" || { cat "$work/pass.out" >&2; exit 1; }
  done
  printf 'first pass:  best %s s, peak %s KiB (all: %s)\n' \
    "$(printf '%s\n' "${first[@]}" | awk '{print $1}' | best)" \
    "$(printf '%s\n' "${first[@]}" | awk '{print $2}' | sort -n | tail -n 1)" \
    "$(printf '%s\n' "${first[@]}" | awk '{printf "%s ", $1}')"
  printf 'second pass: best %s s, peak %s KiB (all: %s)\n' \
    "$(printf '%s\n' "${second[@]}" | awk '{print $1}' | best)" \
    "$(printf '%s\n' "${second[@]}" | awk '{print $2}' | sort -n | tail -n 1)" \
    "$(printf '%s\n' "${second[@]}" | awk '{printf "%s ", $1}')"
done
