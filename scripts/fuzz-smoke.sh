#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan; build-fuzz/) and runs each one for about
# FUZZ_SECONDS (30) from its seed corpus. A crash, leak, timeout or sanitizer report fails the
# run and prints the reproducer; each target's exec/s is in the summary. Then the
# ClusterFuzzLite build (scripts/clusterfuzzlite-local.sh; FUZZ_CLUSTERFUZZLITE=0 skips it).
# The targets run one after another, so each exec/s is what one worker does alone; a
# target's own libFuzzer flags come from fuzz/<name>.options ([libfuzzer] key = value), as
# ClusterFuzzLite reads them.
# Long campaigns: docs/fuzzing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cores=$(nproc 2>/dev/null || echo 2)
jobs=$cores; [ "$jobs" -gt 8 ] && jobs=8

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCISIM_FUZZ=ON \
  -DPCISIM_BUILD_PE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz-all
rm -rf "$build/corpus" "$build/smoke"
"$build/bin/fuzz_seed_corpus" "$build/corpus" >/dev/null

targets=()
for binary in "$build"/bin/fuzz_*; do
  name=$(basename "$binary")
  [ "$name" = fuzz_seed_corpus ] || targets+=("$name")
done

# The target's own flags, after the common ones so that they win.
own_options() {
  local file="fuzz/$1.options"
  [ -f "$file" ] || return 0
  sed -n '/^\[libfuzzer\]/,/^\[/{/^[^#;]*=/p}' "$file" | while IFS='=' read -r key value; do
    echo "-$(echo "$key" | tr -d ' ')=$(echo "$value" | tr -d ' ')"
  done
}

run_one() {
  local name=$1 out="$build/smoke/$1"
  mkdir -p "$out/new"
  local dict=() own=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  mapfile -t own < <(own_options "$name")
  if "$build/bin/$name" "$out/new" "$build/corpus/$name" "${dict[@]}" -max_total_time="$seconds" \
       -timeout=25 -rss_limit_mb=2560 "${own[@]}" -print_final_stats=1 -artifact_prefix="$out/" >"$out/log" 2>&1; then
    echo pass >"$out/result"
  else
    echo fail >"$out/result"
  fi
}

for name in "${targets[@]}"; do
  run_one "$name"
done

passed=0
failed=0
for name in "${targets[@]}"; do
  out="$build/smoke/$name"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log")
  rate=$(sed -n 's/.*DONE .* exec\/s: \([0-9]*\).*/\1/p' "$out/log" | tail -1)
  if [ "$(cat "$out/result")" = pass ]; then
    passed=$((passed + 1))
    printf '%-28s ok    %10s runs  %7s exec/s\n' "$name" "${runs:-?}" "${rate:-?}"
    continue
  fi
  failed=$((failed + 1))
  printf '%-28s FAILED\n' "$name"
  grep -E "ERROR|SUMMARY|fuzz oracle|runtime error|terminate called|what\(\)" "$out/log" | head -20 || true
  for artifact in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* "$out"/slow-unit-*; do
    [ -e "$artifact" ] || continue
    echo "reproducer: $artifact ($(stat -c %s "$artifact") bytes)"
    echo "  rerun:    $build/bin/$name $artifact"
    echo "  minimise: $build/bin/$name -minimize_crash=1 -runs=100000 $artifact"
    od -A x -t x1z -v "$artifact" | head -32
  done
  echo "log: $out/log"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
# The same targets as a ClusterFuzzLite / OSS-Fuzz build produces them (docs/fuzzing.md).
if [ "${FUZZ_CLUSTERFUZZLITE:-1}" != 0 ]; then
  scripts/clusterfuzzlite-local.sh
fi
