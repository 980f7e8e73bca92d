#!/usr/bin/env bash
# Builds send and runs every test: the unit and end-to-end suites on a plain
# build, again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# under valgrind's memcheck; then each fuzz target for a bounded time.
#   ./test.sh          everything
#   ./test.sh --quick  the plain build's suites only
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
quick=${1:-}
fuzz_seconds=${FUZZ_SECONDS:-20}

step() { printf '\n==== %s ====\n' "$*"; }

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

if [ "$quick" != --quick ]; then
  step "fuzzing: clang++ build in build-fuzz/, then ${fuzz_seconds}s a target"
  CXX=clang++ build build-fuzz -DSEND_FUZZ=ON -DSEND_TESTS=OFF
  fuzz/run.sh build-fuzz "$fuzz_seconds"

  step "sanitized build (address, undefined)"
  build build-asan -DSEND_SANITIZE=ON
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi

step "plain build"
build build
if [ "$quick" != --quick ]; then
  step "end-to-end suites under valgrind memcheck"
  SEND_WRAPPER="valgrind -q --error-exitcode=86 --leak-check=no" \
    ctest --test-dir build --output-on-failure -j"$jobs" -R '^e2e_'
  step "all suites"
fi
ctest --test-dir build --output-on-failure -j"$jobs"
