// Internal to the chipset: the state its protocol thunks and seam functions share.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Uefi/Status.h"
#include "sim/chipset/Chipset.h"
#include "sim/chipset/PciConfigSpace.h"

namespace sim::detail {

struct ChipsetState;

// The protocol structs come first so that a thunk's `This` leads back to its instance.
struct RootBridgeIoInstance {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol;
  std::uint64_t signature;
  ChipsetState* state;
  std::uint16_t segment;
  EFI_HANDLE handle;  // NULL until installed
};

struct PciIoInstance {
  EFI_PCI_IO_PROTOCOL protocol;
  std::uint64_t signature;
  ChipsetState* state;
  PciLocation location;
};

inline constexpr std::uint64_t kRootBridgeIoSignature = 0x4F49425254534F52ull;  // "ROSTRBIO"
inline constexpr std::uint64_t kPciIoSignature = 0x4F49494350534F52ull;         // "ROSPCIIO"

void InitRootBridgeIo(RootBridgeIoInstance& instance, ChipsetState& state, std::uint16_t segment);
void InitPciIo(PciIoInstance& instance, ChipsetState& state, PciLocation location);

// A configuration access through a protocol: element width 1, 2, 4 or 8, logged.
std::uint64_t LoggedConfigRead(ChipsetState& state, PciLocation at, std::uint16_t offset, std::uint8_t width,
                               ConfigPath path);
void LoggedConfigWrite(ChipsetState& state, PciLocation at, std::uint16_t offset, std::uint8_t width,
                       std::uint64_t value, ConfigPath path);

// Pci.Read/Pci.Write of both protocols. `width` is the protocols' common width enum (plain,
// Fifo: fixed register, Fill: fixed buffer element). Refuses with EFI_INVALID_PARAMETER a bad
// width, a NULL buffer or a register not aligned to the element; with `outOfRange` a range
// past the 256 bytes. Nothing is accessed or logged when the call is refused.
EFI_STATUS ConfigTransfer(ChipsetState& state, bool write, UINT32 width, PciLocation at, UINT64 reg, UINTN count,
                          VOID* buffer, ConfigPath path, EFI_STATUS outOfRange);

// A protocol call whose `This` is not an instance: recorded against the active chipset, if any.
void RecordInvalidThis(const char* service);

struct ChipsetState {
  ChipsetState(const Board& board, FaultLog& faults);

  FaultLog& faults;
  PciConfigSpace config;
  std::map<std::uint64_t, std::uint32_t> mmio;
  std::map<std::uint32_t, std::uint64_t> msrs;
  bool debuggerAttached = false;
  Chipset::DebuggerAction debuggerAction;

  std::vector<ConfigAccess> configLog;
  std::vector<PortAccess> portLog;
  std::vector<std::uint32_t> postCodes;
  std::vector<std::uint64_t> mmioReads;
  std::vector<std::uint32_t> msrReads;
  std::vector<std::uint64_t> mmioReadSequences, msrReadSequences;  // beside mmioReads, msrReads
  std::vector<CpuidProbe> cpuidProbes;
  std::uint64_t pauses = 0;
  std::uint64_t ticks = 0;
  Chipset::PortWriteObserver observer = nullptr;
  void* observerContext = nullptr;

  // One per segment, ascending; segment 0 first.
  std::vector<std::unique_ptr<RootBridgeIoInstance>> rootBridges;
  std::map<PciLocation, std::unique_ptr<PciIoInstance>> pciIo;
  std::vector<PciDeviceHandle> pciIoHandles;
  bool installed = false;

  // The x86 seam, as the owning chipset sees it.
  std::uint32_t IoRead(std::uint16_t port, std::uint8_t width);
  void IoWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value);
  std::uint32_t MmioRead32(std::uint64_t address);
  std::uint64_t ReadMsr(std::uint32_t index);
  std::uint16_t CpuidDebuggerProbe(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx);
  void Pause();
};

// The seam's table; its functions reach the active platform's chipset.
X86_ACCESS_SEAM* SeamTable();

}  // namespace sim::detail
