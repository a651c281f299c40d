#!/usr/bin/env bash
# The main job: installs what is missing, builds the add-on and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules/node-addon-api ] || [ ! -d node_modules/node-api-headers ]; then
  npm install --no-audit --no-fund
fi
[ -f build/addon.node ] || node scripts/build.js addon
exec node examples/site.js "$@"
