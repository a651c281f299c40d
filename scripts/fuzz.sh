#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under address + undefined-behaviour sanitizers
# (build-fuzz/) and runs each for a bounded time.
#   bash scripts/fuzz.sh                 every target, 60 s each
#   bash scripts/fuzz.sh params 300      one target, 300 s
#   bash scripts/fuzz.sh all 5           every target, 5 s each (what the test command runs)
#   bash scripts/fuzz.sh --available     exit status 0 when clang and its fuzzer runtime exist
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>/ (the committed seeds in
# fuzz/corpus/<target>/ are only read); a crashing input is written to build-fuzz/artifacts/
# and the script fails, naming it. Replay one with ./build-fuzz/fuzz_<target> <file>.
# Options: DFE_FUZZ_JOBS (targets run at once, default: cores, at most 8), DFE_FUZZ_ARGS
# (extra libFuzzer flags), DFE_FUZZ_DIR (build folder, default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-60}"
dir="${DFE_FUZZ_DIR:-build-fuzz}"
cxx="${DFE_FUZZ_CXX:-clang++}"
available() {
  command -v "$cxx" >/dev/null 2>&1 &&
    ls "$("$cxx" -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1
}
if [ "$target" = --available ]; then available; exit; fi
if ! available; then
  echo "fuzz: $cxx or its fuzzer runtime not found (Debian packages clang, libclang-rt-dev)" >&2
  exit 1
fi
cores="$(nproc)"
jobs="${DFE_FUZZ_JOBS:-$(( cores < 8 ? cores : 8 ))}"

# -O1: the usual level for fuzzing, and the sanitized engine compiles in a fraction of the time.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_COMPILER="$cxx" -DDFE_FUZZ=ON -Wno-dev --log-level=WARNING >/dev/null
mkdir -p "$dir/logs"
if ! cmake --build "$dir" -j "$jobs" >"$dir/logs/build.log" 2>&1; then
  cat "$dir/logs/build.log" >&2
  exit 1
fi

all_targets=()
for src in fuzz/targets/*.cpp; do all_targets+=("$(basename "$src" .cpp)"); done
if [ "$target" = all ]; then targets=("${all_targets[@]}"); else targets=("$target"); fi

mkdir -p "$dir/artifacts" "$dir/logs"
run_one() {
  local t="$1"
  local opts=()
  [ -f "fuzz/targets/$t.options" ] && read -r -a opts < "fuzz/targets/$t.options"
  mkdir -p "$dir/corpus/$t"
  # shellcheck disable=SC2086
  if "$dir/fuzz_$t" "$dir/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=20 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
       "${opts[@]}" ${DFE_FUZZ_ARGS:-} >"$dir/logs/$t.log" 2>&1; then
    echo "fuzz $t: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$t.log" \
      | grep -o '[0-9]*$') runs in ${seconds} s"
  else
    echo "fuzz $t: FAILED (log $dir/logs/$t.log)"
    grep -E 'ERROR|SUMMARY|failure|artifact' "$dir/logs/$t.log" | head -20
    return 1
  fi
}
export -f run_one
export dir seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
