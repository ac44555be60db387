// Internal to the chipset: the state its protocol thunks and seam functions share.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Uefi/Status.h"
#include "sim/chipset/Chipset.h"
#include "sim/chipset/PciConfigSpace.h"

namespace sim::detail {

struct ChipsetState;

// The host's record of a protocol instance. The struct an image receives is `protocol`
// until the chipset installs its protocols, then a copy in platform memory (`installed`); a
// `This` leads back to its instance only through the instance table, by address, never
// through bytes beside the struct that an image could have overwritten.
struct RootBridgeIoInstance {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* installed = nullptr;
  ChipsetState* state;
  std::uint16_t segment;
  EFI_HANDLE handle;  // NULL until installed
};

struct PciIoInstance {
  EFI_PCI_IO_PROTOCOL protocol;
  EFI_PCI_IO_PROTOCOL* installed = nullptr;
  ChipsetState* state;
  PciLocation location;
};

// Process-wide, since the thunks carry only `This` and several chipsets may live at once.
// Each thread keeps the last answer, good until the table next changes: a driver makes its
// calls through one instance after another, and the lock would cost more than the lookup.
template <class Instance>
class InstanceTable {
 public:
  void Add(const void* protocol, Instance* instance) {
    std::lock_guard lock(mutex_);
    auto at = PositionIn(byProtocol_, protocol);
    if (at != byProtocol_.end() && at->first == protocol) {
      at->second = instance;
    } else {
      byProtocol_.insert(at, {protocol, instance});
    }
    generation_.fetch_add(1, std::memory_order_release);
  }
  void RemoveAllOf(const ChipsetState* state) {
    std::lock_guard lock(mutex_);
    std::erase_if(byProtocol_, [state](const auto& entry) { return entry.second->state == state; });
    generation_.fetch_add(1, std::memory_order_release);
  }
  Instance* Find(const void* protocol) const {
    Recent& recent = tRecent;
    if (recent.table == this && recent.protocol == protocol &&
        recent.generation == generation_.load(std::memory_order_acquire)) {
      return recent.instance;
    }
    std::lock_guard lock(mutex_);
    auto found = PositionIn(byProtocol_, protocol);
    Instance* instance = found == byProtocol_.end() || found->first != protocol ? nullptr : found->second;
    recent = {this, protocol, instance, generation_.load(std::memory_order_relaxed)};
    return instance;
  }

 private:
  struct Recent {
    const InstanceTable* table = nullptr;
    const void* protocol = nullptr;
    Instance* instance = nullptr;
    std::uint64_t generation = 0;
  };
  static inline thread_local constinit Recent tRecent;

  using Entry = std::pair<const void*, Instance*>;
  // The first entry of `entries` whose protocol is not below `protocol`.
  template <class Entries>
  static auto PositionIn(Entries& entries, const void* protocol) {
    return std::lower_bound(entries.begin(), entries.end(), protocol,
                            [](const Entry& entry, const void* key) { return std::less<>{}(entry.first, key); });
  }

  mutable std::mutex mutex_;
  // Sorted by protocol address; its storage outlives the chipsets, so a new chipset's
  // instances take no allocation.
  std::vector<Entry> byProtocol_;
  std::atomic<std::uint64_t> generation_{1};  // changes with every change of byProtocol_
};

// A table that is never destroyed: platforms held by objects with static storage (the fuzz
// targets keep one across inputs) are destroyed at exit, after function-local statics made later.
template <class Table>
class ImmortalTable {
 public:
  ImmortalTable() { std::construct_at(&table_); }
  ~ImmortalTable() {}
  Table& get() { return table_; }

 private:
  union {
    Table table_;
  };
};

InstanceTable<RootBridgeIoInstance>& RootBridgeIoInstances();
InstanceTable<PciIoInstance>& PciIoInstances();

void InitRootBridgeIo(RootBridgeIoInstance& instance, ChipsetState& state, std::uint16_t segment);
void InitPciIo(PciIoInstance& instance, ChipsetState& state, PciLocation location);

// A configuration access through a protocol: element width 1, 2, 4 or 8, logged.
std::uint64_t LoggedConfigRead(ChipsetState& state, const PciConfigSpace::Located& function, std::uint16_t offset,
                               std::uint8_t width, ConfigPath path);
void LoggedConfigWrite(ChipsetState& state, const PciConfigSpace::Located& function, std::uint16_t offset,
                       std::uint8_t width, std::uint64_t value, ConfigPath path);

// Pci.Read/Pci.Write of both protocols. `width` is the protocols' common width enum (plain,
// Fifo: fixed register, Fill: fixed buffer element). Refuses with EFI_INVALID_PARAMETER a bad
// width, a NULL buffer or a register not aligned to the element; with `outOfRange` a range
// past the 256 bytes. Nothing is accessed or logged when the call is refused.
EFI_STATUS ConfigTransfer(ChipsetState& state, bool write, UINT32 width, PciLocation at, UINT64 reg, UINTN count,
                          VOID* buffer, ConfigPath path, EFI_STATUS outOfRange);

// A protocol call whose `This` is not an instance: recorded against the active chipset, if any.
void RecordInvalidThis(const char* service);

// The configuration log's room per function of the board, reserved when the chipset is made.
inline constexpr std::size_t kConfigLogPerFunction = 64;
// A board of thousands of functions starts with this much room (8 MiB) and grows from there.
inline constexpr std::size_t kConfigLogReservedAtMost = std::size_t{1} << 18;

struct ChipsetState {
  ChipsetState(const Board& board, FaultLog& faults);
  ~ChipsetState();
  ChipsetState(const ChipsetState&) = delete;
  ChipsetState& operator=(const ChipsetState&) = delete;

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
