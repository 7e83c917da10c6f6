#!/usr/bin/env bash
# The -once passes of one or more builds against a server reached over HTTPS, as a player's are:
# the devserver behind a TLS front (tlsfront.py), a game folder from gen-gamedir with ACCOUNTS
# accounts of RECORDS records each, and in every round, for each build in turn (in the reverse
# order every other round), a fresh devserver, front and data folder, a first -once pass (every
# record uploaded) and a second one (nothing new). Prints, per build, the medians of each pass's
# wall time, the client's CPU time and the connections the front took.
#
#   bench/desktop/https.sh BUILD_DIR [BUILD_DIR...]
#
# The client trusts only the system's CA certificates, so this puts a throwaway certificate for
# 127.0.0.1 into the system store (/usr/local/share/ca-certificates, update-ca-certificates) and
# takes it out again at the end: run it as root, on a machine of its own. Needs python3 and
# openssl. Environment: RUNS (5), RECORDS (20000), ACCOUNTS (2). The devserver, gen-gamedir and
# timeit come from the first build.
set -uo pipefail
[ $# -ge 1 ] || {
  echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2
  exit 2
}
[ "$(id -u)" = 0 ] || {
  echo "$0: run as root: it adds a certificate to the system store for the run" >&2
  exit 2
}
builds=("$@")
bin=${builds[0]}/bin
runs=${RUNS:-5}
records=${RECORDS:-20000}
accounts=${ACCOUNTS:-2}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/https.XXXXXX")
store=/usr/local/share/ca-certificates/ostrel-bench-https.crt
devserver_pid=""
front_pid=""
cleanup() {
  [ -n "$front_pid" ] && kill "$front_pid" 2> /dev/null
  [ -n "$devserver_pid" ] && kill "$devserver_pid" 2> /dev/null
  wait 2> /dev/null
  rm -f "$store"
  update-ca-certificates --fresh > /dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$here/lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" 2> /dev/null || exit 1
cp "$work/cert.pem" "$store" && update-ca-certificates > /dev/null 2>&1 || exit 1

# start_front: the TLS front on a free port before the devserver; sets https.
start_front() {
  [ -n "$front_pid" ] && kill "$front_pid" 2> /dev/null && wait "$front_pid" 2> /dev/null
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 "$here/tlsfront.py" "$port" "${address##*:}" "$work/cert.pem" "$work/key.pem" > "$work/front.out" &
  front_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$work/front.out" 2> /dev/null && break
    sleep 0.1
  done
  https=https://127.0.0.1:$port
}
# pass FILE: one -once pass of build $b through the front, appending "wall cpu connections".
pass() {
  local file=$1 before
  before=$(grep -c '^connection' "$work/front.out")
  "$bin/timeit" "$work/time.tmp" "${builds[$b]}/bin/ostrel-desktop" -once \
    -server "$https" -game "$game" -data "$data" -log-origin "$origin" -log-key "$key" \
    > "$work/out" 2> "$work/err" || {
    echo "failed: build $b" >&2
    tail -3 "$work/err" >&2
  }
  awk -v c=$(($(grep -c '^connection' "$work/front.out") - before)) \
    '{printf "%s %.3f %d\n", $1, $2 + $3, c}' "$work/time.tmp" >> "$file"
}

echo "https: $runs rounds, $accounts account(s) x $records records, load $(cut -d' ' -f1-3 /proc/loadavg)"
gen_gamedir --out "$work/wine" --accounts "$accounts" --records "$records" --duels 5
sleep 6  # the saved files settle, as bench/run-all lets them
for i in $(seq "$runs"); do
  order=("${!builds[@]}")
  [ $((i % 2)) = 0 ] && order=($(printf '%s\n' "${order[@]}" | tac))
  for b in "${order[@]}"; do
    start_devserver || exit 1
    start_front
    data=$work/data-$b-$i
    pass "$work/first-$b"
    pass "$work/second-$b"
    grep -q "sent 0:" "$work/out" || echo "round $i build $b: the second pass sent something" >&2
    rm -rf "$data"
  done
done
for b in "${!builds[@]}"; do
  f=$work/first-$b s=$work/second-$b
  printf '%s: first %.2f s wall, %.2f s CPU, %d connections; second %.2f s wall, %.2f s CPU, %d connections\n' \
    "${builds[$b]}" "$(med "$f" 1)" "$(med "$f" 2)" "$(med "$f" 3)" "$(med "$s" 1)" "$(med "$s" 2)" "$(med "$s" 3)"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
