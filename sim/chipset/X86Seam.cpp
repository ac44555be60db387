// The x86 seam: I/O ports (POST codes on 0x80, the ACPI PM timer on 0x408), MMIO, MSRs, the
// CPUID debugger probe and pause, reaching the active platform's chipset.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/ActivePlatform.h"
#include "sim/chipset/ChipsetState.h"

namespace sim::detail {
namespace {

constexpr std::uint32_t kPmTimerMask = 0xFFFFFF;  // a 24-bit counter; bits 31..24 read 0
constexpr std::uint32_t kDebuggerProbeLeaf = 0xBACCD00B;
constexpr std::uint32_t kDebuggerProbeSubLeaf = 2;

// An image calling the seam with no chipset behind it is a harness fault, not a driver one.
ChipsetState& Owner() { return StateOf(ActivePlatformScope::Need(&ActiveParts::chipset, "the x86 seam")); }

UINT32 EFIAPI SeamIoRead(UINT16 Port, UINT8 Width) { return Owner().IoRead(Port, Width); }
VOID EFIAPI SeamIoWrite(UINT16 Port, UINT8 Width, UINT32 Value) { Owner().IoWrite(Port, Width, Value); }
UINT32 EFIAPI SeamMmioRead32(UINT64 Address) { return Owner().MmioRead32(Address); }
UINT64 EFIAPI SeamReadMsr(UINT32 Index) { return Owner().ReadMsr(Index); }
UINT16 EFIAPI SeamCpuidDebuggerProbe(UINT32 Eax, UINT32 Ebx, UINT32 Ecx) {
  return Owner().CpuidDebuggerProbe(Eax, Ebx, Ecx);
}
VOID EFIAPI SeamPause() { Owner().Pause(); }

X86_ACCESS_SEAM gSeam = {SeamIoRead, SeamIoWrite, SeamMmioRead32, SeamReadMsr, SeamCpuidDebuggerProbe, SeamPause};

bool ValidPortWidth(std::uint8_t width) { return width == 1 || width == 2 || width == 4; }

}  // namespace

X86_ACCESS_SEAM* SeamTable() { return &gSeam; }

void RecordInvalidThis(const char* service) {
  if (Chipset* chipset = ActivePlatformScope::Find(&ActiveParts::chipset)) {
    StateOf(*chipset).faults.Record("invalid-this", fmt::format("{} called with a This that is not its protocol", service));
  }
}

std::uint32_t ChipsetState::IoRead(std::uint16_t port, std::uint8_t width) {
  if (!ValidPortWidth(width)) {
    faults.Record("invalid-io-width", fmt::format("IN of {} bytes from port 0x{:X}", width, port));
    return 0xFFFFFFFF;
  }
  // Each byte of the access comes from the register that decodes it; nothing decodes as all ones.
  const std::uint32_t timer = static_cast<std::uint32_t>(ticks) & kPmTimerMask;
  bool readsTimer = false;
  std::uint32_t value = 0;
  for (std::uint8_t i = 0; i < width; ++i) {
    const unsigned at = port + i;
    std::uint32_t byte = 0xFF;
    if (at >= Chipset::kPmTimerPort && at < Chipset::kPmTimerPort + 4u) {
      byte = (timer >> (8 * (at - Chipset::kPmTimerPort))) & 0xFF;
      readsTimer = true;
    }
    value |= byte << (8 * i);
  }
  portLog.push_back({false, port, width, value});
  if (readsTimer) {
    ticks += Chipset::kTicksPerTimerRead;
  }
  return value;
}

void ChipsetState::IoWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  if (!ValidPortWidth(width)) {
    faults.Record("invalid-io-width", fmt::format("OUT of {} bytes to port 0x{:X}", width, port));
    return;
  }
  if (width < 4) {
    value &= (1u << (8 * width)) - 1;
  }
  portLog.push_back({true, port, width, value});
  if (port == Chipset::kPostCodePort) {
    postCodes.push_back(value);
  }
  if (observer != nullptr) {
    observer(observerContext, portLog.back());
  }
}

std::uint32_t ChipsetState::MmioRead32(std::uint64_t address) {
  mmioReads.push_back(address);
  mmioReadSequences.push_back(NextEventSequence());
  auto found = mmio.find(address);
  return found == mmio.end() ? 0xFFFFFFFF : found->second;
}

std::uint64_t ChipsetState::ReadMsr(std::uint32_t index) {
  msrReads.push_back(index);
  msrReadSequences.push_back(NextEventSequence());
  auto found = msrs.find(index);
  if (found == msrs.end()) {
    faults.Record("unknown-msr", fmt::format("RDMSR 0x{:08X}: not implemented on this board (#GP)", index));
    return 0;
  }
  return found->second;
}

std::uint16_t ChipsetState::CpuidDebuggerProbe(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx) {
  // Only a debugger that intercepts this leaf writes SI; the processor leaves it as it was (0).
  const std::uint16_t si =
      (debuggerAttached && eax == kDebuggerProbeLeaf && ebx == kDebuggerProbeSubLeaf) ? 1 : 0;
  if (si != 0 && debuggerAction) {
    debuggerAction(ecx);
  }
  cpuidProbes.push_back({eax, ebx, ecx, si});
  return si;
}

void ChipsetState::Pause() {
  ++pauses;
  ticks += Chipset::kTicksPerPause;
}

}  // namespace sim::detail
