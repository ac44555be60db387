#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh here, without a container, with the variables the OSS-Fuzz
# builder sets for a clang libFuzzer ASan + UBSan build, then runs every target it put into
# $OUT for CFLITE_SECONDS (5) seconds from its zipped seeds, with its .dict and .options.
# Output: build-cflite/out (the $OUT a ClusterFuzzLite run would upload).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${CFLITE_SECONDS:-5}
base=${CFLITE_DIR:-build-cflite}
jobs=$(nproc 2>/dev/null || echo 2); [ "$jobs" -gt 6 ] && jobs=6

export CC=clang CXX=clang++
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
export SRC=$root/$base/src OUT=$root/$base/out WORK=$root/$base/work
export PCISIM_SOURCE=$root PCISIM_BUILD_JOBS=$jobs
mkdir -p "$SRC" "$OUT" "$WORK"
bash .clusterfuzzlite/build.sh

# libFuzzer flags from a target's .options ([libfuzzer] key = value), the dictionary by path.
options_of() {
  local name=$1
  sed -n '/^\[libfuzzer\]/,/^\[/{/=/p}' "$OUT/$name.options" | while IFS='=' read -r key value; do
    key=$(echo "$key" | tr -d ' '); value=$(echo "$value" | tr -d ' ')
    [ "$key" = dict ] && value=$OUT/$value
    echo "-$key=$value"
  done
}

failed=0
for binary in "$OUT"/fuzz_*; do
  name=$(basename "$binary")
  case "$name" in *.*) continue ;; esac
  run=$WORK/run/$name
  rm -rf "$run" && mkdir -p "$run/corpus"
  [ -f "$OUT/${name}_seed_corpus.zip" ] && unzip -q "$OUT/${name}_seed_corpus.zip" -d "$run/corpus"
  mapfile -t flags < <(options_of "$name")
  if (cd "$run" && "$binary" corpus "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$run/" >"$run/log" 2>&1); then
    rate=$(sed -n 's/.*DONE .* exec\/s: \([0-9]*\).*/\1/p' "$run/log" | tail -1)
    printf '%-28s ok    %7s exec/s\n' "$name" "${rate:-?}"
  else
    failed=$((failed + 1))
    printf '%-28s FAILED (log: %s)\n' "$name" "$run/log"
    grep -E "ERROR|SUMMARY|fuzz oracle|runtime error" "$run/log" | head -10 || true
  fi
done
echo "clusterfuzzlite build: $(ls "$OUT"/fuzz_*.options | wc -l) targets, $failed failed"
[ "$failed" -eq 0 ]
