#!/bin/sh
# Runs every benchmark of the project in one go and prints their figures side
# by side: each benchmark program prints lines of the form
#   result: <what><TAB><value><TAB><unit><TAB><goal>
# (goal "<= N", ">= N" or "-"), which this script gathers into one table.
# Usage: bench/run_all.sh [build folder]   (make bench does the build first)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for program in "$BUILD"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "== $name" >&2
  if ! "$program" >"$out.one" 2>"$out.err"; then
    echo "$name failed:" >&2
    cat "$out.err" >&2
    printf 'result: %s\tfailed\t-\t-\n' "$name" >>"$out"
    continue
  fi
  grep '^result: ' "$out.one" >>"$out" || true
done
rm -f "$out.one" "$out.err"
echo
awk -F '\t' '
  BEGIN { printf "%-52s %12s  %-10s %s\n", "measure", "value", "goal", "met" }
  {
    sub(/^result: /, "", $1)
    met = "-"
    if ($4 ~ /^<= / && $2 != "failed") met = ($2 + 0 <= substr($4, 4) + 0) ? "yes" : "NO"
    if ($4 ~ /^>= / && $2 != "failed") met = ($2 + 0 >= substr($4, 4) + 0) ? "yes" : "NO"
    printf "%-52s %8s %-3s  %-10s %s\n", $1, $2, $3, $4, met
  }' "$out"
