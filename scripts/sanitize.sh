#!/usr/bin/env bash
# Builds the C++ tests with address + undefined-behaviour sanitizers (or, with the argument
# "thread", with ThreadSanitizer) in a build folder of their own and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-address,undefined}"
case "$kind" in
  thread) dir=build-tsan ;;
  *) dir=build-asan ;;
esac
if [ ! -d node_modules/node-addon-api ]; then npm install --no-audit --no-fund --ignore-scripts; fi
DFE_SANITIZE="$kind" DFE_BUILD_DIR="$dir" DFE_BUILD_TYPE=RelWithDebInfo node scripts/build.js all
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" ${DFE_CTEST_ARGS:-}
