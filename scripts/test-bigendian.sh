#!/bin/sh
# The unit tests on a 32-bit big-endian target (the appliance's byte order):
# cross-built with Debian's mips-linux-gnu compiler and run under qemu-user.
# The emulator runs one program, not the processes it starts, and shows
# itself in /proc: only the in-process levels run here, the unit tests and
# the scripted-line tests (CTest labels "unit" and "line").
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-mips}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

. scripts/install-missing.sh
install_missing cmake make g++-mips-linux-gnu qemu-user googletest

mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/configure.log"
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 || { tail -50 "$BUILD/build.log"; exit 1; }
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" -L '^(unit|line)$'
