#!/bin/bash
# make test and make test-sanitize: a quiet build, then every test with a short
# run on the terminal (one progress line, each failure with its output, then
# CTest's own closing lines) and the whole of CTest's output in a log file,
# named at the end. Usage: scripts/run-tests.sh BUILD_DIR JOBS [cmake options]
set -uo pipefail
build=${1:?build folder}
jobs=${2:-2}
shift 2 || shift $#
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
build_log="$build/build.log"
test_log="$build/test.log"
name=${GSMGW_TEST_NAME:-make test}

printf '%s: building (log: %s) ... ' "$name" "$build_log"
if { [ -e "$build/CMakeCache.txt" ] && [ $# -eq 0 ] ||
     cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"; } >"$build_log" 2>&1 &&
   cmake --build "$build" -j "$jobs" >>"$build_log" 2>&1; then
  echo done
else
  echo FAILED
  tail -n 40 "$build_log"
  echo "$name: the build failed; its whole log: $build_log"
  exit 1
fi

# On a terminal the progress line is rewritten in place; in a log (CI) it is
# printed at every tenth of the run, so the output stays short either way.
tty=0
[ -t 1 ] && tty=1

cd "$build" || exit 1
ctest --output-on-failure -j "$jobs" 2>&1 | tee "$test_log" | awk -v tty="$tty" -v name="$name" '
  function progress(   line) {
    line = sprintf("%s: %d/%d done, %d failed, %d skipped", name, done, total, failed, skipped)
    if (tty) printf "\r%s\033[K", line
    else print line
    fflush()
    shown = 1
  }
  function end_progress() { if (tty && shown) { printf "\n"; shown = 0 } }
  /^Test project / { print; fflush(); next }
  /^ *Start +[0-9]+: / { infail = 0; next }
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    infail = 0
    split($1, f, "/"); done = f[1] + 0; total = f[2] + 0
    if ($0 ~ / Passed +[0-9.]+ sec/) {
      # passed
    } else if ($0 ~ /\*\*\*Skipped|Not Run.*Disabled/) {
      skipped++
    } else {
      failed++; end_progress(); print; infail = 1; fflush()
    }
    step = int(total / 10); if (step < 1) step = 1
    if (!infail && (tty || done % step == 0 || done == total)) progress()
    next
  }
  /tests passed, .*tests failed out of/ { closing = 1; infail = 0; end_progress() }
  closing || infail { end_progress(); print; fflush() }
'
status=${PIPESTATUS[0]}
echo "$name: the whole output of this run is in $test_log"
exit "$status"
