#!/usr/bin/env bash
# Times, in one run on this machine: a whole life in-process (BM_WholeLife's median), `pcisim boot`
# as a process, and QEMU + OVMF booting the probe (median of QEMU_RUNS runs, 3); prints each and
# the ratios. The process figure is taken in PCISIM_RUNS rounds (default 300); each round runs
# `pcisim boot`, `pcisim --version` and `/bin/true` once, one after the other, so a load that
# comes and goes on a shared machine weighs on all three alike. Each is shown as its median with
# the 10th and 90th percentiles (the spread). Repetition is our own: no tool needed.
#   bench/boot-ratio.sh [BUILD_DIR]       (default build/; QEMU_RUNS=0 skips QEMU)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pcisim_runs=${PCISIM_RUNS:-300}
qemu_runs=${QEMU_RUNS:-3}
pcisim="$build/bin/pcisim"

# Median, 10th and 90th percentile of numbers one per line (nearest rank).
stats() {
  sort -n | awk '{ v[NR] = $1 }
    function rank(p,  r) { r = int(p * NR + 0.999999); return r < 1 ? 1 : (r > NR ? NR : r) }
    END { if (NR == 0) exit 1
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          print m, v[rank(0.1)], v[rank(0.9)] }'
}
median() { stats | awk '{ print $1 }'; }

life_us=$("$build/bin/pcisim_bench" --benchmark_filter='BM_WholeLife/' 2>/dev/null |
  awk '$1 ~ /_median$/ { print $2; exit }')
switches=$("$build/bin/pcisim_bench" --benchmark_filter='BM_WholeLife/' --benchmark_repetitions=1 2>/dev/null |
  sed -n 's/.*smram_switches=\([0-9.]*\).*/\1/p' | head -1)

"$pcisim" boot >/dev/null || { echo "pcisim boot failed: no figure" >&2; exit 1; }  # and warms the page cache
"$pcisim" --version >/dev/null

# The shell's own clock, read without a subshell: a process per reading would be timed with the boot.
samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
for _ in $(seq "$pcisim_runs"); do
  start=${EPOCHREALTIME/[.,]/}; "$pcisim" boot >/dev/null; end=${EPOCHREALTIME/[.,]/}
  echo "boot $(( end - start ))"
  start=${EPOCHREALTIME/[.,]/}; "$pcisim" --version >/dev/null; end=${EPOCHREALTIME/[.,]/}
  echo "version $(( end - start ))"
  start=${EPOCHREALTIME/[.,]/}; /bin/true; end=${EPOCHREALTIME/[.,]/}
  echo "true $(( end - start ))"
done >"$samples"
read -r process_us process_p10 process_p90 < <(awk '$1 == "boot" { print $2 }' "$samples" | stats)
read -r version_us version_p10 version_p90 < <(awk '$1 == "version" { print $2 }' "$samples" | stats)
read -r floor_us floor_p10 floor_p90 < <(awk '$1 == "true" { print $2 }' "$samples" | stats)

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
printf 'pcisim boot as a process (median of %d):     %10.1f us   (p10 %d, p90 %d)\n' "$pcisim_runs" \
  "$process_us" "$process_p10" "$process_p90"
printf '  beside: pcisim --version %.1f us (p10 %d, p90 %d), /bin/true %.1f us (p10 %d, p90 %d):\n' \
  "$version_us" "$version_p10" "$version_p90" "$floor_us" "$floor_p10" "$floor_p90"
printf '  the machine'"'"'s cost of a process; pcisim boot beyond it: %.1f us\n' \
  "$(awk -v p="$process_us" -v f="$floor_us" 'BEGIN { print p - f }')"
if [ -n "$qemu_us" ]; then
  printf 'QEMU + OVMF probe boot (median of %d):        %10.1f us\n' "$qemu_runs" "$qemu_us"
  awk -v q="$qemu_us" -v l="$life_us" -v p="$process_us" \
    'BEGIN { printf "ratio QEMU / in-process life: %.0fx;  QEMU / pcisim process: %.0fx\n", q / l, q / p }'
else
  echo "QEMU + OVMF probe boot: not measured (QEMU_RUNS=0, no QemuProbe.efi, or the probe did not pass)"
fi
