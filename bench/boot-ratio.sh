#!/usr/bin/env bash
# Times, in one run on this machine: a whole life in-process (BM_WholeLife's median), `pcisim boot`
# as a process (median wall time of PCISIM_RUNS runs, 50), and QEMU + OVMF booting the probe
# (median of QEMU_RUNS runs, 3); prints each and the ratios, with `pcisim --version` and `/bin/true`
# beside the process figure. Repetition is our own: no tool needed.
#   bench/boot-ratio.sh [BUILD_DIR]       (default build/; QEMU_RUNS=0 skips QEMU)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pcisim_runs=${PCISIM_RUNS:-50}
qemu_runs=${QEMU_RUNS:-3}

# The shell's own clock, read without a subshell: a process per reading would be timed with the boot.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

life_us=$("$build/bin/pcisim_bench" --benchmark_filter='BM_WholeLife/' 2>/dev/null |
  awk '$1 ~ /_median$/ { print $2; exit }')
switches=$("$build/bin/pcisim_bench" --benchmark_filter='BM_WholeLife/' --benchmark_repetitions=1 2>/dev/null |
  sed -n 's/.*smram_switches=\([0-9.]*\).*/\1/p' | head -1)

"$build/bin/pcisim" boot >/dev/null  # warm the page cache
# Median wall time of `$@` run $1 times, in microseconds.
process_median() {
  local runs=$1 start end
  shift
  for _ in $(seq "$runs"); do
    start=${EPOCHREALTIME/[.,]/}; "$@" >/dev/null; end=${EPOCHREALTIME/[.,]/}
    echo $(( end - start ))
  done | median
}
process_us=$(process_median "$pcisim_runs" "$build/bin/pcisim" boot)
version_us=$(process_median "$pcisim_runs" "$build/bin/pcisim" --version)
floor_us=$(process_median "$pcisim_runs" /bin/true)

qemu_us=""
if [ "$qemu_runs" -gt 0 ] && [ -f "$build/bin/QemuProbe.efi" ]; then
  qemu_us=$(for _ in $(seq "$qemu_runs"); do
    start=${EPOCHREALTIME/[.,]/}
    if probe/run-probe.sh --image "$build/bin/QemuProbe.efi" >/dev/null 2>&1; then
      end=${EPOCHREALTIME/[.,]/}; echo $(( end - start ))
    fi
  done | median || true)
fi

printf 'whole life in-process (BM_WholeLife median): %10.1f us   (SMRAM switches per life: %s)\n' "$life_us" "${switches:-?}"
printf 'pcisim boot as a process (median of %d):     %10.1f us\n' "$pcisim_runs" "$process_us"
printf '  beside: pcisim --version %.1f us, /bin/true %.1f us (the machine'"'"'s cost of a process)\n' \
  "$version_us" "$floor_us"
if [ -n "$qemu_us" ]; then
  printf 'QEMU + OVMF probe boot (median of %d):        %10.1f us\n' "$qemu_runs" "$qemu_us"
  awk -v q="$qemu_us" -v l="$life_us" -v p="$process_us" \
    'BEGIN { printf "ratio QEMU / in-process life: %.0fx;  QEMU / pcisim process: %.0fx\n", q / l, q / p }'
else
  echo "QEMU + OVMF probe boot: not measured (QEMU_RUNS=0, no QemuProbe.efi, or the probe did not pass)"
fi
