// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, one instance per segment. Only configuration access is
// modelled; every other service answers EFI_UNSUPPORTED.
#include <fmt/format.h>

#include "sim/base/PlatformTime.h"
#include "sim/chipset/ChipsetState.h"
#include "sim/dxe/SmmCalloutCheck.h"
#include "sim/smm/Smm.h"

namespace sim::detail {
namespace {

// Same order as for PCI I/O: the callout check precedes the lookup, so it runs for an unknown This
// too. That pointer is recorded and comes back as nullptr.
RootBridgeIoInstance* InstanceOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, const char* service) {
  CheckSmmCalloutFormatted("{} (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, a DXE protocol)", service);
  RootBridgeIoInstance* instance = RootBridgeIoInstances().Find(This);
  if (instance == nullptr) {
    RecordInvalidThis(service);
  }
  return instance;
}

// Bus << 24 | Device << 16 | Function << 8 | Register, with the extended register in bits
// 63..32 taking the place of Register when nonzero.
EFI_STATUS PciAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                     UINT64 Address, UINTN Count, VOID* Buffer) {
  RootBridgeIoInstance* instance = InstanceOf(This, write ? "RootBridgeIo.Pci.Write" : "RootBridgeIo.Pci.Read");
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 extended = Address >> 32;
  // With 0x100 in the upper half the register is 0x100 and the low byte is ignored; with zero
  // there the low byte counts, so registers up to 0xFF need no extended part.
  const UINT64 reg = extended != 0 ? extended : (Address & 0xFF);
  // Each cast keeps the low 8 bits of the shifted address: 0x011F0340 gives bus 1, device 31,
  // function 3, and register 0x40 above. The segment is not part of the address; it comes from the
  // instance.
  const PciLocation at{static_cast<std::uint8_t>(Address >> 24), static_cast<std::uint8_t>(Address >> 16),
                       static_cast<std::uint8_t>(Address >> 8), instance->segment};
  // The fields are 8 bits wide but only 32 devices and 8 functions exist. Without this test such
  // an address would count as an absent function and read all ones with success. An empty slot
  // within range does just that, which is how a bus scan recognises it.
  if (at.device > 31 || at.function > 7) {
    return EFI_INVALID_PARAMETER;
  }
  // A register out of range is an invalid parameter here, where PCI I/O answers EFI_UNSUPPORTED
  // for the same case.
  return ConfigTransfer(*instance->state, write, Width, at, reg, Count, Buffer, ConfigPath::RootBridgeIo,
                        EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID* Buffer) {
  PlatformTimeScope platformTime;
  return PciAccess(This, false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID* Buffer) {
  PlatformTimeScope platformTime;
  return PciAccess(This, true, Width, Address, Count, Buffer);
}

// Returns at once without polling, so the result output is not written and no delay passes.
EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                  UINT64, UINT64, UINT64, UINT64*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
// Serves read and write for both Mem and Io; the buffer is neither read nor filled.
EFI_STATUS EFIAPI AccessUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                    UINTN, VOID*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CopyMemUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                     UINT64, UINTN) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
// Leaves the byte count, device address and mapping outputs alone, so only the status tells the
// caller that nothing was mapped.
EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT32, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*,
                                 VOID**) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateBufferUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBufferUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINTN, VOID*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FlushUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
// Neither output is written, so a caller cannot take them as an empty set of attributes.
EFI_STATUS EFIAPI GetAttributesUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64*, UINT64*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetAttributesUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64, UINT64*, UINT64*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
// The resource list pointer is not set; a caller must not walk it after this status.
EFI_STATUS EFIAPI ConfigurationUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID**) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }

}  // namespace

// Separate from the PCI I/O table, so a This of the other protocol is not looked up here. Built on
// first use.
InstanceTable<RootBridgeIoInstance>& RootBridgeIoInstances() {
  static ImmortalTable<InstanceTable<RootBridgeIoInstance>> table;
  return table.get();
}

// Prepares one segment's instance. The state is borrowed and must outlive it, and entering the
// instance in RootBridgeIoInstances() is left to the caller.
void InitRootBridgeIo(RootBridgeIoInstance& instance, ChipsetState& state, std::uint16_t segment) {
  instance.state = &state;
  instance.segment = segment;
  // No handle belongs to the instance yet at this point.
  instance.handle = nullptr;
  auto& p = instance.protocol;
  p.ParentHandle = nullptr;  // no host bridge handle is modelled
  p.PollMem = PollUnsupported;
  p.PollIo = PollUnsupported;
  p.Mem = {AccessUnsupported, AccessUnsupported};
  p.Io = {AccessUnsupported, AccessUnsupported};
  // Order matters: read, then write, with identical types that the compiler cannot tell apart.
  p.Pci = {PciRead, PciWrite};
  p.CopyMem = CopyMemUnsupported;
  p.Map = MapUnsupported;
  p.Unmap = UnmapUnsupported;
  p.AllocateBuffer = AllocateBufferUnsupported;
  p.FreeBuffer = FreeBufferUnsupported;
  p.Flush = FlushUnsupported;
  p.GetAttributes = GetAttributesUnsupported;
  p.SetAttributes = SetAttributesUnsupported;
  p.Configuration = ConfigurationUnsupported;
  // The segment is held twice: callers see this copy, while PciAccess uses instance.segment. The
  // two must stay equal, or accesses would go to another segment than the one announced.
  p.SegmentNumber = segment;
}

}  // namespace sim::detail
