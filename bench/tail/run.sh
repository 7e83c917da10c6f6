#!/bin/sh
# The combat-log tail and tidying benchmark: bench/tail/run.sh BUILD [GIB]
# (a Release build with OSTREL_BENCH on). Writes its logs to $TMPDIR (default /tmp).
set -eu
build=${1:-build}
gib=${2:-1}
tmp=${TMPDIR:-/tmp}/tail-bench.$$
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
b="$build/bin/tail_bench"
echo "== one pass's read of a 32 MiB chunk"
"$b" gen 33554432 "$tmp/32m.txt"
"$b" read "$tmp/32m.txt"
echo "== tidying a ${gib} GiB log against gzip -6"
"$b" gen $((gib * 1073741824)) "$tmp/big.txt"
cat "$tmp/big.txt" > /dev/null
/usr/bin/time -f "zip peak rss %M KiB, wall %e s" "$b" zip "$tmp/big.txt" "$tmp/big.zip"
/usr/bin/time -f "gzip -6 wall %e s" sh -c "gzip -6 -c '$tmp/big.txt' > '$tmp/big.gz'"
ls -l "$tmp/big.txt" "$tmp/big.zip" "$tmp/big.gz" | awk '{print $5, $9}'
unzip -tq "$tmp/big.zip"
rm -f "$tmp/big.zip" "$tmp/big.gz"
echo "== sync passes every 2 s while the tidying runs"
"$b" rhythm "$tmp/big.txt"
