#!/usr/bin/env bash
# Runs every test: installs what is missing, builds everything, then the C++ tests (ctest)
# and the JavaScript tests (node's test runner).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules/node-addon-api ] || [ ! -d node_modules/node-api-headers ] ||
   [ ! -d node_modules/typescript ]; then
  npm install --no-audit --no-fund
fi
node scripts/build.js all
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
node --test --test-concurrency="$(nproc)" tests/js/
