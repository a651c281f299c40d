#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the C++ format and the JavaScript lint,
# builds everything, then the C++ tests (ctest) and the JavaScript tests (node's test runner),
# then a short run of every fuzz target when clang is installed.
set -euo pipefail
jobs="${DFE_BUILD_JOBS:-$(nproc)}" # DFE_BUILD_JOBS caps builds and test processes on a shared machine
cd "$(dirname "$0")/.."
node scripts/build.js deps all
if node scripts/deps-missing.js --dev; then npm install --no-audit --no-fund; fi
# Every tracked C++ file matches the committed .clang-format (fails on any difference).
if ! command -v clang-format >/dev/null; then
  echo "format check skipped: clang-format is not installed (Debian package clang-format)"
elif ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format check skipped: not a git checkout"
else
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi
# Every JavaScript file passes the checked-in lint configuration (eslint.config.js).
node_modules/.bin/eslint --max-warnings 0 .
node scripts/build.js all
# Portability: the engine and add-on cross-compiled for aarch64, warnings as errors; the
# package test ships the result as the linux-arm64 prebuilt.
if bash scripts/cross.sh --available; then
  bash scripts/cross.sh build
else
  echo "skipping the aarch64 cross-build: install the Debian package g++-aarch64-linux-gnu"
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
node --test --test-concurrency="$jobs" tests/js/
if bash scripts/fuzz.sh --available; then bash scripts/fuzz.sh all "${DFE_FUZZ_SECONDS:-5}"; fi
