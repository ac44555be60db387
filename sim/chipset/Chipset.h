// The chipset as the driver reaches it: PCI configuration space (through
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL and one EFI_PCI_IO_PROTOCOL per device), and the x86
// seam (I/O ports with the POST-code port and the ACPI PM timer, MMIO, MSRs, CPUID probe).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Library/X86AccessSeam.h"
#include "Protocol/PciIo.h"
#include "Protocol/PciRootBridgeIo.h"
#include "Uefi/Status.h"
#include "sim/base/EventSequence.h"
#include "sim/base/FaultLog.h"
#include "sim/board/Board.h"
#include "sim/chipset/PciConfigSpace.h"

namespace sim {

class Chipset;
namespace detail {
struct ChipsetState;
ChipsetState& StateOf(Chipset& chipset);
}  // namespace detail

class HandleDatabase;

// Which protocol an access came through.
enum class ConfigPath : std::uint8_t { RootBridgeIo, PciIo };

struct ConfigAccess {
  bool write = false;
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t offset = 0;
  std::uint8_t width = 0;  // bytes
  std::uint64_t value = 0;
  bool present = true;     // false: the function does not exist (reads all ones, writes dropped)
  ConfigPath path = ConfigPath::RootBridgeIo;
  std::uint16_t segment = 0;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

struct PortAccess {
  bool write = false;
  std::uint16_t port = 0;
  std::uint8_t width = 0;  // bytes
  std::uint32_t value = 0;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

struct CpuidProbe {
  std::uint32_t eax = 0, ebx = 0, ecx = 0;  // ECX carries the checkpoint code
  std::uint16_t si = 0;                     // what the probe returned
};

struct PciDeviceHandle {
  EFI_HANDLE handle = nullptr;
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t segment = 0;
};

class Chipset {
 public:
  Chipset(const Board& board, FaultLog& faults);
  ~Chipset();
  Chipset(const Chipset&) = delete;
  Chipset& operator=(const Chipset&) = delete;

  // Installs EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, one instance per segment (segment 0 and every
  // segment the board puts a function on), each on its own handle in ascending segment order,
  // and one EFI_PCI_IO_PROTOCOL per present function, as the board allows.
  void InstallProtocols(HandleDatabase& handles, bool rootBridgeIo, bool pciIo);

  // Configuration space, platform side (not logged). The forms without a segment are segment 0's.
  std::uint64_t ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                           std::uint8_t width) const;
  void ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                   std::uint8_t width, std::uint64_t value);
  bool FunctionPresent(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const;
  std::uint64_t ConfigRead(const PciLocation& at, std::uint16_t offset, std::uint8_t width) const;
  void ConfigWrite(const PciLocation& at, std::uint16_t offset, std::uint8_t width, std::uint64_t value);
  std::size_t ConfigSize(const PciLocation& at) const;  // 256, or 4096 with extended space
  // The function's whole configuration space as reads answer it; empty when absent.
  std::span<const std::uint8_t> ConfigBytes(const PciLocation& at) const;
  // S3: every function returns to its power-on configuration values.
  void PowerOff();

  const std::vector<ConfigAccess>& ConfigLog() const;  // accesses made through the protocols
  const std::vector<PortAccess>& PortLog() const;
  std::vector<std::uint32_t> PostCodes() const;  // values written to port 0x80
  const std::vector<PciDeviceHandle>& PciIoHandles() const;
  std::uint64_t MmioReadCount() const;

  // The table the host image's seam calls through. Its functions carry no `This`: they reach
  // the chipset of the active platform (ActivePlatformScope).
  X86_ACCESS_SEAM* Seam();

  // Port write observers (halt detection and the like) and simulated time.
  using PortWriteObserver = void (*)(void* context, const PortAccess& access);
  void SetPortWriteObserver(PortWriteObserver observer, void* context);
  std::uint64_t PmTimerTicks() const;  // simulated ticks since power-on (3.579545 MHz)

  // Simulated time: each read of the PM timer port and each pause takes this many ticks, so a
  // busy-wait of 2.5 s (8,948,862 ticks) costs about 450,000 polls.
  static constexpr std::uint64_t kPmTimerHz = 3579545;
  static constexpr std::uint64_t kTicksPerTimerRead = 10;
  static constexpr std::uint64_t kTicksPerPause = 10;
  static constexpr std::uint16_t kPmTimerPort = 0x408;
  static constexpr std::uint16_t kPostCodePort = 0x80;
  void AdvanceTime(std::uint64_t ticks);

  // The protocol instances, also before (or without) InstallProtocols. Without a segment:
  // segment 0's.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridgeIo();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridgeIo(std::uint16_t segment);  // NULL: no such segment
  EFI_HANDLE RootBridgeHandle() const;  // NULL until installed
  EFI_HANDLE RootBridgeHandle(std::uint16_t segment) const;
  EFI_PCI_IO_PROTOCOL* PciIo(std::uint8_t bus, std::uint8_t device, std::uint8_t function);  // NULL: absent
  EFI_PCI_IO_PROTOCOL* PciIo(const PciLocation& at);

  // What the x86 seam saw besides the ports.
  const std::vector<std::uint64_t>& MmioReads() const;  // addresses, in order
  const std::vector<std::uint32_t>& MsrReads() const;   // indexes, in order
  const std::vector<std::uint64_t>& MmioReadSequences() const;  // one per MMIO read
  const std::vector<std::uint64_t>& MsrReadSequences() const;   // one per MSR read
  const std::vector<CpuidProbe>& CpuidProbes() const;
  std::uint64_t PauseCount() const;

  // Hardware that changes under the driver (strap pins, MSRs, a debugger plugged in).
  void SetMmio(std::uint64_t address, std::uint32_t value);
  void SetMsr(std::uint32_t index, std::uint64_t value);
  void SetDebuggerAttached(bool attached);
  // What an attached debugger does while it holds a checkpoint, before it acknowledges the
  // probe (repair memory, say); it receives the checkpoint code.
  using DebuggerAction = std::function<void(std::uint32_t code)>;
  void SetDebuggerAction(DebuggerAction action);

 private:
  friend detail::ChipsetState& detail::StateOf(Chipset& chipset);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
