/*
 * Implements the chipset facade over one shared ChipsetState, which holds configuration space,
 * MMIO and MSR values, logs and simulated time. Construction builds a protocol instance per
 * segment and per PCI function and registers each in process-wide tables, so a call carrying only
 * a protocol address can be led back to its state. InstallProtocols may then run once, to place
 * copies in platform memory and publish them on handles. The remaining methods read or change the
 * shared state directly, and the protocol getters hand out the installed copy where there is one.
 */
#include "sim/chipset/Chipset.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "sim/chipset/ChipsetState.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/PlatformObjects.h"

namespace sim {

namespace detail {

// The MMIO and MSR maps are this chipset's own copies, so later SetMmio and SetMsr calls leave the
// board as it was. The log's room counts one function more than the board lists: 9 functions
// reserve 10 * 64 = 640 entries, and from 4095 functions on the cap of 262,144 applies.
ChipsetState::ChipsetState(const Board& board, FaultLog& faultLog)
    : faults(faultLog),
      config(board.pci),
      mmio(board.mmio),
      msrs(board.msrs),
      debuggerAttached(board.debuggerAttached) {
  // A boot makes some 44 protocol accesses per function (the driver's and the bus driver's):
  // room for them up front, so the log never moves while it grows. Pages of the room no
  // access reaches are never touched.
  configLog.reserve(std::min(kConfigLogPerFunction * (board.pci.size() + 1), kConfigLogReservedAtMost));
  // The tables key on the address of the struct inside the instance, so each instance lives in its
  // own heap block, which stays put when the vector of pointers grows.
  for (std::uint16_t segment : config.Segments()) {
    auto bridge = std::make_unique<RootBridgeIoInstance>();
    InitRootBridgeIo(*bridge, *this, segment);
    RootBridgeIoInstances().Add(&bridge->protocol, bridge.get());
    rootBridges.push_back(std::move(bridge));
  }
  for (const auto& at : config.Locations()) {
    auto instance = std::make_unique<PciIoInstance>();
    InitPciIo(*instance, *this, at);
    PciIoInstances().Add(&instance->protocol, instance.get());
    pciIo.emplace(at, std::move(instance));
  }
}

// The entries must go while the instances still exist, because RemoveAllOf reads each instance's
// state pointer to choose them. Matching by state removes both addresses of an instance, the
// embedded struct and the installed copy.
ChipsetState::~ChipsetState() {
  RootBridgeIoInstances().RemoveAllOf(this);
  PciIoInstances().RemoveAllOf(this);
}

namespace {

// The copy of `protocol` in platform memory that images receive.
template <class Protocol>
Protocol* PlaceInPlatformMemory(HandleDatabase& handles, const Protocol& protocol, const char* what) {
  void* block = handles.Objects().Allocate(sizeof(Protocol));
  if (block == nullptr) {
    throw std::runtime_error(fmt::format("no platform memory for the {} protocol", what));
  }
  // The block is raw memory, so the copy is constructed rather than assigned. Later changes to the
  // instance's own struct do not reach it.
  return std::construct_at(static_cast<Protocol*>(block), protocol);
}

}  // namespace

}  // namespace detail

struct Chipset::Impl {
  Impl(const Board& board, FaultLog& faults) : state(board, faults) {}
  detail::ChipsetState state;
};

Chipset::Chipset(const Board& board, FaultLog& faults) : impl_(std::make_unique<Impl>(board, faults)) {}

// Defaulted here rather than in the header because unique_ptr can delete Impl only where the type
// is complete.
Chipset::~Chipset() = default;

detail::ChipsetState& detail::StateOf(Chipset& chipset) { return chipset.impl_->state; }

void Chipset::InstallProtocols(HandleDatabase& handles, bool rootBridgeIo, bool pciIo) {
  auto& s = impl_->state;
  if (s.installed) {
    throw std::logic_error("chipset protocols installed twice");
  }
  // Set before any work, so a call that throws partway cannot be repeated, and a call with both
  // flags false also uses up the single installation.
  s.installed = true;
  if (rootBridgeIo) {
    for (auto& bridge : s.rootBridges) {
      bridge->installed = detail::PlaceInPlatformMemory(handles, bridge->protocol, "root bridge I/O");
      // Registered before the handle database publishes it, so the copy's address already resolves
      // when an image first finds it. The embedded struct's entry stays, and pointers handed out
      // earlier keep resolving to the same instance.
      detail::RootBridgeIoInstances().Add(bridge->installed, bridge.get());
      // A null handle on input asks for a new one, which gives each bridge a handle of its own.
      EFI_HANDLE handle = nullptr;
      EFI_STATUS status = handles.InstallProtocolInterface(&handle, gEfiPciRootBridgeIoProtocolGuid, bridge->installed);
      if (status != EFI_SUCCESS) {
        throw std::runtime_error(fmt::format("installing the root bridge I/O protocol of segment {} failed: 0x{:X}",
                                             bridge->segment, status));
      }
      bridge->handle = handle;
    }
  }
  if (pciIo) {
    // Ascending bus, device, function: the order the handles appear in.
    for (auto& [at, instance] : s.pciIo) {
      instance->installed = detail::PlaceInPlatformMemory(handles, instance->protocol, "PCI I/O");
      detail::PciIoInstances().Add(instance->installed, instance.get());
      EFI_HANDLE handle = nullptr;
      EFI_STATUS status = handles.InstallProtocolInterface(&handle, gEfiPciIoProtocolGuid, instance->installed);
      if (status != EFI_SUCCESS) {
        throw std::runtime_error(fmt::format("installing PCI I/O for {:02X}:{:02X}.{:X} failed: 0x{:X}", at.bus,
                                             at.device, at.function, status));
      }
      // Recorded only after success, so the list holds no function whose installation failed. The
      // segment comes last, following the field order of PciDeviceHandle.
      s.pciIoHandles.push_back({handle, at.bus, at.device, at.function, at.segment});
    }
  }
}

std::uint64_t Chipset::ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                                  std::uint8_t width) const {
  return impl_->state.config.Read({bus, device, function}, offset, width);
}

void Chipset::ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t offset,
                          std::uint8_t width, std::uint64_t value) {
  impl_->state.config.Write({bus, device, function}, offset, width, value);
}

std::uint64_t Chipset::ConfigRead(const PciLocation& at, std::uint16_t offset, std::uint8_t width) const {
  return impl_->state.config.Read(at, offset, width);
}

void Chipset::ConfigWrite(const PciLocation& at, std::uint16_t offset, std::uint8_t width, std::uint64_t value) {
  impl_->state.config.Write(at, offset, width, value);
}

std::size_t Chipset::ConfigSize(const PciLocation& at) const { return impl_->state.config.SizeOf(at); }

std::span<const std::uint8_t> Chipset::ConfigBytes(const PciLocation& at) const {
  return impl_->state.config.Bytes(at);
}

bool Chipset::FunctionPresent(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const {
  return impl_->state.config.Present({bus, device, function});
}

// Only configuration space is reset here: logs, ticks, MMIO and MSR values and installed protocols
// carry over.
void Chipset::PowerOff() { impl_->state.config.PowerOff(); }

const std::vector<ConfigAccess>& Chipset::ConfigLog() const { return impl_->state.configLog; }
const std::vector<PortAccess>& Chipset::PortLog() const { return impl_->state.portLog; }
// Returns a copy, a snapshot that later port writes do not change, whereas the logs returned by
// reference keep growing under the caller.
std::vector<std::uint32_t> Chipset::PostCodes() const { return impl_->state.postCodes; }
const std::vector<PciDeviceHandle>& Chipset::PciIoHandles() const { return impl_->state.pciIoHandles; }
std::uint64_t Chipset::MmioReadCount() const { return impl_->state.mmioReads.size(); }

X86_ACCESS_SEAM* Chipset::Seam() { return detail::SeamTable(); }

// Holds a single observer, so a second call replaces the first. The context is kept as a bare
// pointer and must outlive its use by the observer.
void Chipset::SetPortWriteObserver(PortWriteObserver observer, void* context) {
  impl_->state.observer = observer;
  impl_->state.observerContext = context;
}

std::uint64_t Chipset::PmTimerTicks() const { return impl_->state.ticks; }
// Adds to the count that PmTimerTicks reports; 3,579,545 ticks make one simulated second.
void Chipset::AdvanceTime(std::uint64_t ticks) { impl_->state.ticks += ticks; }

namespace {

// The pointer handed out for an instance changes once it is installed, so compare instances
// through the table rather than by a pointer saved earlier.
template <class Instance>
auto* Handed(Instance& instance) {
  return instance.installed != nullptr ? instance.installed : &instance.protocol;
}

}  // namespace

// Relies on the list being non-empty with segment 0 at its front, since front() on an empty vector
// is undefined.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Chipset::RootBridgeIo() { return Handed(*impl_->state.rootBridges.front()); }
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Chipset::RootBridgeIo(std::uint16_t segment) {
  for (auto& bridge : impl_->state.rootBridges) {
    if (bridge->segment == segment) return Handed(*bridge);
  }
  return nullptr;
}
EFI_HANDLE Chipset::RootBridgeHandle() const { return impl_->state.rootBridges.front()->handle; }
EFI_HANDLE Chipset::RootBridgeHandle(std::uint16_t segment) const {
  for (const auto& bridge : impl_->state.rootBridges) {
    if (bridge->segment == segment) return bridge->handle;
  }
  // Null also comes back for a bridge not yet installed, so it does not by itself mean that the
  // segment is missing.
  return nullptr;
}

EFI_PCI_IO_PROTOCOL* Chipset::PciIo(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
  return PciIo(PciLocation{bus, device, function});
}
EFI_PCI_IO_PROTOCOL* Chipset::PciIo(const PciLocation& at) {
  // Uses find because operator[] would insert an empty entry for an absent function, which
  // InstallProtocols would later dereference.
  auto found = impl_->state.pciIo.find(at);
  return found == impl_->state.pciIo.end() ? nullptr : Handed(*found->second);
}

const std::vector<std::uint64_t>& Chipset::MmioReads() const { return impl_->state.mmioReads; }
const std::vector<std::uint32_t>& Chipset::MsrReads() const { return impl_->state.msrReads; }
const std::vector<std::uint64_t>& Chipset::MmioReadSequences() const { return impl_->state.mmioReadSequences; }
const std::vector<std::uint64_t>& Chipset::MsrReadSequences() const { return impl_->state.msrReadSequences; }
const std::vector<CpuidProbe>& Chipset::CpuidProbes() const { return impl_->state.cpuidProbes; }
std::uint64_t Chipset::PauseCount() const { return impl_->state.pauses; }

// An address the map does not hold yet is added, so values are not limited to those the board
// listed.
void Chipset::SetMmio(std::uint64_t address, std::uint32_t value) { impl_->state.mmio[address] = value; }
void Chipset::SetMsr(std::uint32_t index, std::uint64_t value) { impl_->state.msrs[index] = value; }
void Chipset::SetDebuggerAttached(bool attached) { impl_->state.debuggerAttached = attached; }
void Chipset::SetDebuggerAction(DebuggerAction action) { impl_->state.debuggerAction = std::move(action); }

}  // namespace sim
