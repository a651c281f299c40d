#!/usr/bin/env bash
# The add-on itself under the sanitizers (run through `bash scripts/sanitize.sh addon`): builds
# it with address + undefined-behaviour sanitizers (build-asan-addon/) and with ThreadSanitizer
# (build-tsan-addon/), and runs the add-on's JavaScript tests in node with each loaded: the
# sanitizer's runtime is preloaded (node itself is not instrumented) and scripts/sanitized-addon.js
# makes every load of the package's add-on load the sanitized one.
#   Address + undefined behaviour: any report fails the run (LeakSanitizer is off: node keeps
#   memory at exit by design; the C++ lifecycle test checks the engine's leaks).
#   ThreadSanitizer: node's own threads (V8's platform workers) raise reports in code that is
#   not instrumented; the run fails on every report with a frame in the add-on or the engine
#   (dfe::, dfe_napi::, napi/, engine/) and counts the others.
# DFE_SANITIZE_TESTS overrides the test files; DFE_BUILD_JOBS caps the compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${DFE_BUILD_JOBS:-$(nproc)}"
tests=(${DFE_SANITIZE_TESTS:-tests/js/hostile-*.test.js tests/js/async.test.js
  tests/js/workers.test.js tests/js/foundation.test.js tests/js/locate.test.js
  tests/js/error-codes.test.js tests/js/combiner.test.js tests/js/calibration.test.js
  tests/js/references.test.js tests/js/zones.test.js tests/js/event-time.test.js
  tests/js/report-views.test.js tests/js/antenna-positions.test.js})
if [ ! -d node_modules/node-addon-api ]; then npm install --no-audit --no-fund --ignore-scripts; fi

build() {  # KIND DIR
  cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDFE_BUILD_TESTS=OFF -DDFE_BUILD_BENCH=OFF \
    -DDFE_SANITIZE="$1" -Wno-dev --log-level=WARNING >/dev/null
  cmake --build "$2" -j "$jobs" --target addon >"$2/build.log" 2>&1 || { cat "$2/build.log" >&2; exit 1; }
}

# Runs the tests with the add-on of DIR and the runtime RUNTIME preloaded; first checks that a
# process of the run really holds the sanitized add-on and the runtime.
run_tests() {  # DIR RUNTIME
  local addon runtime
  addon="$(pwd)/$1/addon.node"
  runtime="$(g++ -print-file-name="$2")"
  export LD_PRELOAD="$runtime" DFE_SANITIZED_ADDON="$addon"
  export NODE_OPTIONS="--require $(pwd)/scripts/sanitized-addon.js"
  node -e "require('.'); const m = require('fs').readFileSync('/proc/self/maps', 'utf8');
    if (!m.includes(process.env.DFE_SANITIZED_ADDON) || !m.includes('$2')) process.exit(1);" ||
    { echo "sanitize addon: the sanitized add-on was not the one loaded" >&2; exit 1; }
  node --test --test-concurrency="${DFE_TEST_CONCURRENCY:-4}" "${tests[@]}"
  unset LD_PRELOAD DFE_SANITIZED_ADDON NODE_OPTIONS
}

build address,undefined build-asan-addon
echo "sanitize addon: address + undefined behaviour"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
run_tests build-asan-addon libasan.so

build thread build-tsan-addon
echo "sanitize addon: ThreadSanitizer"
logs="build-tsan-addon/reports"
rm -rf "$logs" && mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=0 exitcode=0 report_signal_unsafe=0 log_path=$logs/tsan"
run_tests build-tsan-addon libtsan.so
# A report is ours when one of its two accesses happens in our code: the innermost frame of the
# access that is not the sanitizer's own (an interceptor such as operator delete or memcpy)
# names the add-on or the engine. Reports whose accesses are both in node or V8 are not ours,
# even where our call is further down the stack.
count_reports() {  # FILE: prints "ours others"
  awk '/^WARNING: ThreadSanitizer/ { open = 1; mine = 0 }
    open && /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) of size/ { access = 1; decided = 0; next }
    open && access && !decided && /^    #[0-9]+ / {
      if ($0 ~ /libtsan\.so/) next
      decided = 1
      if ($0 ~ /(dfe::|dfe_napi::|\/napi\/|\/engine\/)/) mine = 1
    }
    /^$/ { access = 0 }
    open && /^SUMMARY: ThreadSanitizer/ { open = 0; if (mine) o++; else n++ }
    END { print o + 0, n + 0 }' "$1"
}
ours=0 others=0
for f in "$logs"/tsan.*; do
  [ -e "$f" ] || continue
  counts="$(count_reports "$f")"
  ours=$((ours + ${counts% *})) others=$((others + ${counts#* }))
  if [ "${counts% *}" != 0 ]; then cat "$f" >&2; fi
done
echo "sanitize addon: ThreadSanitizer reports in the add-on or the engine: $ours; in node itself: $others"
[ "$ours" = 0 ]
