#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the C++ format and the JavaScript lint,
# builds everything, then the C++ tests (ctest) and the JavaScript tests (node's test runner),
# then a short run of every fuzz target when clang is installed. Every step or test left out for
# want of a package is listed at the end; DFE_REQUIRE_ALL=1 (CI) makes any of them a failure.
set -euo pipefail
jobs="${DFE_BUILD_JOBS:-$(nproc)}" # DFE_BUILD_JOBS caps builds and test processes on a shared machine
cd "$(dirname "$0")/.."
skipped=()
skip_step() {  # REASON: a step left out
  if [ "${DFE_REQUIRE_ALL:-}" = 1 ]; then
    echo "test: $1 (DFE_REQUIRE_ALL=1: nothing may be skipped)" >&2
    exit 1
  fi
  echo "skipped: $1"
  skipped+=("$1")
}
# The servers, browser and compilers the tests use, installed at once when running as root (the
# test files' own fallback installs one each, waiting on the same lock).
test_packages=(mosquitto nats-server chromium g++-aarch64-linux-gnu clang libclang-rt-dev clang-format)
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  missing=()
  for p in "${test_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]} with apt-get ..."
    apt=(apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=2 -qq)
    flock -w 900 /tmp/dfe-apt.lock sh -c "${apt[*]} update && DEBIAN_FRONTEND=noninteractive ${apt[*]} install -y ${missing[*]}" ||
      echo "apt-get failed: the tests that need ${missing[*]} install or skip them one by one"
  fi
fi
node scripts/build.js deps all
if node scripts/deps-missing.js --dev; then npm install --no-audit --no-fund; fi
# Every tracked C++ file matches the committed .clang-format (fails on any difference).
if ! command -v clang-format >/dev/null; then
  skip_step "format check: clang-format is not installed (Debian package clang-format)"
elif ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  skip_step "format check: not a git checkout"
else
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi
# Every JavaScript file passes the checked-in lint configuration (eslint.config.js).
node_modules/.bin/eslint --max-warnings 0 .
# The engine's includes run one way: no cycle, and nothing below the engine object includes it.
if command -v python3 >/dev/null; then
  python3 scripts/include-layers.py
else
  skip_step "include layers: python3 is not installed (Debian package python3)"
fi
node scripts/build.js all
# Portability: the engine and add-on cross-compiled for aarch64, warnings as errors; the
# package test ships the result as the linux-arm64 prebuilt.
if bash scripts/cross.sh --available; then
  bash scripts/cross.sh build
else
  skip_step "aarch64 cross-build: install the Debian package g++-aarch64-linux-gnu"
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 | tee build/ctest.log
while IFS= read -r line; do skipped+=("ctest: $line"); done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' build/ctest.log)
# Test output as before (spec on a terminal, else TAP), plus the skipped tests with their reasons.
reporter=tap
[ -t 1 ] && reporter=spec
status=0
node --test --test-concurrency="$jobs" --test-reporter="$reporter" --test-reporter-destination=stdout \
  --test-reporter=./tests/support/skip-reporter.mjs --test-reporter-destination=build/skipped-tests.txt \
  tests/js/ || status=$?
while IFS= read -r line; do skipped+=("$line"); done < build/skipped-tests.txt
if bash scripts/fuzz.sh --available; then
  bash scripts/fuzz.sh all "${DFE_FUZZ_SECONDS:-5}"
else
  skip_step "fuzzing: clang or its fuzzer runtime is missing (Debian packages clang, libclang-rt-dev)"
fi
if [ ${#skipped[@]} -eq 0 ]; then
  echo "test: every step ran, no test skipped"
else
  echo "test: ${#skipped[@]} skipped:"
  printf '  %s\n' "${skipped[@]}"
fi
exit "$status"
