#!/usr/bin/env bash
# Boots the probe under QEMU with Debian's OVMF and judges its report.
#   run-probe.sh --image QemuProbe.efi [--variant plain|smm] [--work DIR] [--timeout SECONDS]
#                [--code OVMF_CODE.fd --vars OVMF_VARS.fd] [--accel tcg|kvm]
# Exit: 0 every check passed or was skipped for a stated reason; 1 a check failed, the report is
# incomplete or QEMU misbehaved; 77 QEMU or the OVMF build cannot be had here (the test is skipped).
set -uo pipefail

image=""
variant=plain
work=""
timeout_seconds=60
code=""
vars=""
firmware_dir=${OVMF_DIR:-/usr/share/OVMF}
# TCG by default: it behaves the same on every machine, and KVM inside a sandbox may not emulate
# what the firmware executes.
accel=tcg
while [ $# -gt 0 ]; do
  case "$1" in
    --image) image=$2; shift 2 ;;
    --variant) variant=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --timeout) timeout_seconds=$2; shift 2 ;;
    --code) code=$2; shift 2 ;;
    --vars) vars=$2; shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    *) echo "run-probe: unknown argument $1" >&2; exit 1 ;;
  esac
done

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ -n "$image" ] || fail "no --image given"
[ -f "$image" ] || fail "probe image $image not built"
command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "qemu-system-x86_64 not installed (Debian package qemu-system-x86)"
command -v timeout >/dev/null 2>&1 || skip "timeout (coreutils) not available"

# Code and variable store come in pairs of one flash size; the SMM build is Debian's secure-boot
# build, which requires SMM. Its empty variable store (no keys enrolled) lets an unsigned image run.
case "$variant" in
  plain) pairs=("OVMF_CODE_4M.fd OVMF_VARS_4M.fd" "OVMF_CODE.fd OVMF_VARS.fd") ;;
  smm) pairs=("OVMF_CODE_4M.secboot.fd OVMF_VARS_4M.fd" "OVMF_CODE.secboot.fd OVMF_VARS.fd") ;;
  *) fail "unknown variant $variant" ;;
esac
if [ -z "$code" ]; then
  for pair in "${pairs[@]}"; do
    read -r c v <<<"$pair"
    if [ -f "$firmware_dir/$c" ] && [ -f "$firmware_dir/$v" ]; then
      code=$firmware_dir/$c
      vars=$firmware_dir/$v
      break
    fi
  done
  [ -n "$code" ] || skip "no $variant OVMF build in $firmware_dir (Debian package ovmf)"
fi
[ -f "$code" ] && [ -f "$vars" ] || skip "OVMF files $code / $vars missing"

[ -n "$work" ] || work=$(mktemp -d)
rm -rf "$work"
mkdir -p "$work/esp/EFI/BOOT" || fail "cannot create $work"
cp "$image" "$work/esp/EFI/BOOT/BOOTX64.EFI"
# A fresh variable store every boot: nothing of an earlier run is seen.
cp "$vars" "$work/vars.fd" && chmod u+w "$work/vars.fd"

machine=q35
smm_args=()
required=()
if [ "$variant" = smm ]; then
  machine=q35,smm=on
  smm_args=(-global driver=cfi.pflash01,property=secure,value=on)
  # This build has SMM: its checks must have run, not been skipped.
  required=(SmmBase2.InSmm SmmBase2.GetSmstLocation.OutsideSmm SmmCommunication.Communicate.UnownedGuid)
fi

echo "qemu probe ($variant): $(basename "$code") + copy of $(basename "$vars"), accel $accel, timeout ${timeout_seconds}s, logs in $work"
timeout -k 5 "$timeout_seconds" qemu-system-x86_64 \
  -machine "$machine" -accel "$accel" -m 256 -nographic -no-reboot -nic none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  "${smm_args[@]}" \
  -drive format=raw,file=fat:rw:"$work/esp" \
  -debugcon file:"$work/debugcon.log" -global isa-debugcon.iobase=0x402 \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  </dev/null >"$work/serial.log" 2>"$work/qemu.stderr"
qemu_status=$?

show_firmware_tail() {
  echo "--- last lines of the debug console that are not the probe's ---"
  tr -d '\r' <"$work/debugcon.log" 2>/dev/null | grep -a -v -E '^(ok|fail|skip|end) |^# ' | tail -n 30
  echo "--- qemu stderr ---"
  tail -n 10 "$work/qemu.stderr"
}

report=$(tr -d '\r' <"$work/debugcon.log" 2>/dev/null | grep -a -E '^(ok|fail|skip|end) |^# (firmware|Pcd)')
[ -n "$report" ] && echo "$report"

ok=$(grep -c '^ok ' <<<"$report")
failed=$(grep -c '^fail ' <<<"$report")
skipped=$(grep -c '^skip ' <<<"$report")
closing=$(grep '^end ' <<<"$report" | tail -n 1)
echo "qemu probe ($variant): $ok ok, $failed fail, $skipped skip; qemu exit $qemu_status"
grep '^skip ' <<<"$report" | sed 's/^skip /skipped: /'

problems=()
timed_out=false
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  timed_out=true
  problems+=("QEMU did not exit within ${timeout_seconds}s")
fi
if [ -z "$closing" ]; then
  problems+=("no closing line: the probe stopped before its end")
elif [ "$closing" != "end ok=$ok fail=$failed skip=$skipped" ]; then
  problems+=("closing line '$closing' does not match the lines received")
fi
[ "$failed" -eq 0 ] || problems+=("$failed check(s) failed")
# isa-debug-exit turns the probe's code into (code << 1) | 1.
if [ -n "$closing" ] && [ "$timed_out" = false ]; then
  expected_status=$([ "$failed" -eq 0 ] && echo 1 || echo 3)
  [ "$qemu_status" -eq "$expected_status" ] || problems+=("QEMU exit status $qemu_status, expected $expected_status from the exit device")
fi
for name in "${required[@]}"; do
  grep -q "^ok $name\( \|$\)" <<<"$report" || problems+=("$name did not pass on the $variant build")
done

if [ ${#problems[@]} -ne 0 ]; then
  show_firmware_tail
  for problem in "${problems[@]}"; do echo "FAILED: $problem"; done
  exit 1
fi
echo "qemu probe ($variant): passed"
