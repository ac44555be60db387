#!/bin/bash -eu
# The OSS-Fuzz / ClusterFuzzLite build: compiles every fuzz target with $CC/$CXX, $CFLAGS/
# $CXXFLAGS (the sanitizer and coverage of the run) and links it with $LIB_FUZZING_ENGINE, then
# puts into $OUT each target with <name>_seed_corpus.zip, <name>.dict and <name>.options, and
# the driver's host image the option ROM target loads (found beside the targets).
# scripts/clusterfuzzlite-local.sh runs this without a container.
src=${PCISIM_SOURCE:-$SRC/pcisim}
work=${WORK:-$(mktemp -d)}
build=$work/pcisim-build
corpus=$work/pcisim-corpus

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCISIM_FUZZ=ON -DPCISIM_BUILD_PE=OFF \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DPCISIM_FUZZ_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$build" --target fuzz-all -j "${PCISIM_BUILD_JOBS:-$(nproc)}"

rm -rf "$corpus"
"$build/bin/fuzz_seed_corpus" "$corpus" >/dev/null
cp "$build/bin/PlatformPciDxe.so" "$OUT/"

for binary in "$build"/bin/fuzz_*; do
  name=$(basename "$binary")
  [ "$name" = fuzz_seed_corpus ] && continue
  cp "$binary" "$OUT/$name"
  rm -f "$OUT/${name}_seed_corpus.zip"
  if [ -d "$corpus/$name" ] && [ -n "$(ls -A "$corpus/$name")" ]; then
    (cd "$corpus/$name" && zip -q -r "$OUT/${name}_seed_corpus.zip" .)
  fi
  if [ -f "$src/fuzz/dict/$name.dict" ]; then
    cp "$src/fuzz/dict/$name.dict" "$OUT/$name.dict"
  fi
  # The limits of scripts/fuzz-smoke.sh: a whole life of the option ROM target can take seconds
  # under the sanitizers, and the SMM targets map several megabytes per input. A target's own
  # keys (fuzz/<name>.options) come after them and replace a default of the same key.
  own=$src/fuzz/$name.options
  {
    echo "[libfuzzer]"
    for pair in "dict = $name.dict" "timeout = 25" "rss_limit_mb = 2560"; do
      key=${pair%% =*}
      if [ ! -f "$own" ] || ! grep -q "^$key *=" "$own"; then echo "$pair"; fi
    done
    if [ -f "$own" ]; then sed -n '/^\[libfuzzer\]/,/^\[/{/^[^#;]*=/p}' "$own"; fi
  } >"$OUT/$name.options"
done
