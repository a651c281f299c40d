#!/usr/bin/env bash
# Builds C++ tests under sanitizers, each kind in a build folder of its own, and runs them.
#   bash scripts/sanitize.sh             every C++ test, address + undefined-behaviour (build-asan/)
#   bash scripts/sanitize.sh thread      every C++ test under ThreadSanitizer (build-tsan/)
#   bash scripts/sanitize.sh lifecycle   only the tests these sanitizers are for, under both: engines
#                                        created and dropped (the leak checker) and estimations
#                                        beside changing settings (ThreadSanitizer); CI runs this
#   bash scripts/sanitize.sh addon       the add-on itself under both (build-asan-addon/,
#                                        build-tsan-addon/): the JavaScript tests of the add-on
#                                        (hostile arguments, buffers, receivers and hosts,
#                                        asynchronous estimation, worker threads, the methods)
#                                        run in node with the sanitized add-on loaded
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-address,undefined}"
if [ ! -d node_modules/node-addon-api ]; then npm install --no-audit --no-fund --ignore-scripts; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}"
dir_of() { if [ "$1" = thread ]; then echo build-tsan; else echo build-asan; fi; }
build() {  # KIND [TARGET]
  DFE_SANITIZE="$1" DFE_BUILD_DIR="$(dir_of "$1")" DFE_BUILD_TYPE=RelWithDebInfo \
    DFE_BUILD_TARGET="${2:-}" node scripts/build.js all
}
if [ "$kind" = addon ]; then
  exec bash scripts/sanitize-addon.sh
fi
if [ "$kind" = lifecycle ]; then
  for k in address,undefined thread; do
    build "$k" dfe_lifecycle_tests
    echo "sanitize: the lifecycle and concurrency tests under $k"
    "./$(dir_of "$k")/dfe_lifecycle_tests" --gtest_brief=1
  done
  exit
fi
build "$kind"
ctest --test-dir "$(dir_of "$kind")" --output-on-failure -j "${DFE_BUILD_JOBS:-$(nproc)}" ${DFE_CTEST_ARGS:-}
