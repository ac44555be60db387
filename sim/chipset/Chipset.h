// The chipset as the driver reaches it: PCI configuration space (through
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL and one EFI_PCI_IO_PROTOCOL per device), and the x86
// seam (I/O ports with the POST-code port and the ACPI PM timer, MMIO, MSRs, CPUID probe).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Library/X86AccessSeam.h"
#include "Protocol/PciIo.h"
#include "Protocol/PciRootBridgeIo.h"
#include "sim/FaultLog.h"
#include "sim/board/Board.h"

namespace sim {

class HandleDatabase;

struct ConfigAccess {
  bool write = false;
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t offset = 0;
  std::uint8_t width = 0;  // bytes
  std::uint64_t value = 0;
  bool present = true;     // false: the function does not exist (reads all ones, writes dropped)
};

struct PortAccess {
  bool write = false;
  std::uint16_t port = 0;
  std::uint8_t width = 0;  // bytes
  std::uint32_t value = 0;
};

struct PciDeviceHandle {
  EFI_HANDLE handle = nullptr;
  std::uint8_t bus = 0, device = 0, function = 0;
};

class Chipset {
 public:
  Chipset(const Board& board, FaultLog& faults);
  ~Chipset();

  // Installs EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL (on its own handle) and one EFI_PCI_IO_PROTOCOL
  // per present function, as the board allows.
  void InstallProtocols(HandleDatabase& handles, bool rootBridgeIo, bool pciIo);

  // Configuration space, platform side (not logged).
  std::uint64_t ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                           std::uint8_t width) const;
  void ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                   std::uint8_t width, std::uint64_t value);
  bool FunctionPresent(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const;
  // S3: every function returns to its power-on configuration values.
  void PowerOff();

  const std::vector<ConfigAccess>& ConfigLog() const;  // accesses made through the protocols
  const std::vector<PortAccess>& PortLog() const;
  std::vector<std::uint32_t> PostCodes() const;  // values written to port 0x80
  const std::vector<PciDeviceHandle>& PciIoHandles() const;
  std::uint64_t MmioReadCount() const;

  // The table the host image's seam calls through; valid while this chipset lives.
  X86_ACCESS_SEAM* Seam();

  // Port write observers (halt detection and the like) and simulated time.
  using PortWriteObserver = void (*)(void* context, const PortAccess& access);
  void SetPortWriteObserver(PortWriteObserver observer, void* context);
  std::uint64_t PmTimerTicks() const;  // simulated ticks since power-on (3.579545 MHz)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
