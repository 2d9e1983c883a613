#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers on) and runs each one for a number of executions, in parallel.
# Usage: scripts/fuzz.sh [runs] [target-name-pattern]
# Prints one line per target: name, executions, result. New inputs found go
# to build-fuzz/corpus/<target>/; the seeds in tests/fuzz/corpus/ are only read.
# The targets' own output (debug lines) is closed off: it would only slow them.
set -eu
cd "$(dirname "$0")/.."
RUNS="${1:-10000000}"
PATTERN="${2:-}"
BUILD="${BUILD_FUZZ:-build-fuzz}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

. scripts/install-missing.sh
install_missing clang libclang-rt-14-dev

mkdir -p "$BUILD"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGSMGW_FUZZ=ON >"$BUILD/configure.log"
targets=$(sed -n 's/^gsmgw_add_fuzzer(\([a-z_0-9]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)
[ -n "$PATTERN" ] && targets=$(echo "$targets" | grep -- "$PATTERN")
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $targets >"$BUILD/build.log" 2>&1 || { tail -40 "$BUILD/build.log"; exit 1; }

run_one() {
  t="$1"
  mkdir -p "$BUILD/corpus/$t" "$BUILD/logs"
  seeds="tests/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  # shellcheck disable=SC2086
  if "$BUILD/tests/fuzz/$t" -runs="$RUNS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
       -artifact_prefix="$BUILD/logs/$t-" "$BUILD/corpus/$t" $seeds >"$BUILD/logs/$t.log" 2>&1; then
    result=ok
  else
    result="FAILED (see $BUILD/logs/$t.log)"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/logs/$t.log" | tail -1)
  printf '%-32s %12s  %s\n' "$t" "${execs:-0}" "$result"
}

printf '%-32s %12s  %s\n' target executions result
status=0
pids=""
for t in $targets; do
  run_one "$t" >"$BUILD/logs.$t.line" 2>&1 &
  pids="$pids $!"
  # at most JOBS at once
  while [ "$(jobs -p | wc -l)" -ge "$JOBS" ]; do sleep 1; done
done
wait
for t in $targets; do
  cat "$BUILD/logs.$t.line"
  grep -q ' ok$' "$BUILD/logs.$t.line" || status=1
  rm -f "$BUILD/logs.$t.line"
done
exit $status
