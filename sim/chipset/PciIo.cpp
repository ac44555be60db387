// EFI_PCI_IO_PROTOCOL of one present function: configuration access relative to the function
// and GetLocation. Every other service answers EFI_UNSUPPORTED; there are no BARs or ROMs.
#include <fmt/format.h>

#include "sim/base/PlatformTime.h"
#include "sim/chipset/ChipsetState.h"
#include "sim/dxe/SmmCalloutCheck.h"
#include "sim/smm/Smm.h"

namespace sim::detail {
namespace {

// The SMM callout check comes before the lookup, so it also runs for a This the table does not
// know. Such a pointer is recorded and answered with nullptr, which the callers turn into
// EFI_INVALID_PARAMETER.
PciIoInstance* InstanceOf(EFI_PCI_IO_PROTOCOL* This, const char* service) {
  CheckSmmCalloutFormatted("{} (EFI_PCI_IO_PROTOCOL, a DXE protocol)", service);
  PciIoInstance* instance = PciIoInstances().Find(This);
  if (instance == nullptr) {
    RecordInvalidThis(service);
  }
  return instance;
}

// Shared body of PciRead and PciWrite; the location comes from the instance, so a caller can only
// reach its own function. ConfigTransfer tests alignment before range: on a 256-byte function a
// Uint32 access at 0x100 gives EFI_UNSUPPORTED, but one at 0x102 gives EFI_INVALID_PARAMETER.
EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL* This, bool write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                        UINTN Count, VOID* Buffer) {
  PciIoInstance* instance = InstanceOf(This, write ? "PciIo.Pci.Write" : "PciIo.Pci.Read");
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A range beyond the function's configuration header is EFI_UNSUPPORTED for this protocol.
  return ConfigTransfer(*instance->state, write, Width, instance->location, Offset, Count, Buffer,
                        ConfigPath::PciIo, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                          VOID* Buffer) {
  // Declared first so that the scope covers the instance lookup as well as the transfer, and ends
  // only on return.
  PlatformTimeScope platformTime;
  return ConfigAccess(This, false, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                           VOID* Buffer) {
  PlatformTimeScope platformTime;
  return ConfigAccess(This, true, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                              UINTN* DeviceNumber, UINTN* FunctionNumber) {
  PlatformTimeScope platformTime;
  PciIoInstance* instance = InstanceOf(This, "PciIo.GetLocation");
  // All four outputs are required, and none is written unless all are given. The lookup has
  // already run by then, so an unknown This is recorded even when an output pointer is null.
  if (instance == nullptr || SegmentNumber == nullptr || BusNumber == nullptr || DeviceNumber == nullptr ||
      FunctionNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *SegmentNumber = instance->location.segment;
  *BusNumber = instance->location.bus;
  *DeviceNumber = instance->location.device;
  *FunctionNumber = instance->location.function;
  return EFI_SUCCESS;
}

// Stands in for both PollMem and PollIo. Like the other stubs it does not call InstanceOf, so a
// bad This is not recorded and gets the same status as a good one.
EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
// Fills the read and write slots of both Mem and Io, which share one signature; a read leaves the
// caller's buffer as it was.
EFI_STATUS EFIAPI AccessUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CopyMemUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                     UINTN) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
// The device address and mapping outputs are not written, so a caller must go by the status before
// using them.
EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_IO_PROTOCOL*, UINT32, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*, VOID**) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_IO_PROTOCOL*, VOID*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
// The host address output keeps whatever the caller had in it.
EFI_STATUS EFIAPI AllocateBufferUnsupported(EFI_PCI_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBufferUnsupported(EFI_PCI_IO_PROTOCOL*, UINTN, VOID*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FlushUnsupported(EFI_PCI_IO_PROTOCOL*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AttributesUnsupported(EFI_PCI_IO_PROTOCOL*, UINT32, UINT64, UINT64*) { PlatformTimeScope platformTime; return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*) {
  PlatformTimeScope platformTime;
  return EFI_UNSUPPORTED;
}

}  // namespace

// The one table InstanceOf searches, built on the first call and shared by every later one.
InstanceTable<PciIoInstance>& PciIoInstances() {
  static ImmortalTable<InstanceTable<PciIoInstance>> table;
  return table.get();
}

// Keeps a pointer to the state, which must outlive the instance. The location is stored unchecked,
// and the instance is not entered in PciIoInstances() here, though InstanceOf has to find it there
// before configuration access or GetLocation can work.
void InitPciIo(PciIoInstance& instance, ChipsetState& state, PciLocation location) {
  instance.state = &state;
  instance.location = location;
  auto& p = instance.protocol;
  p.PollMem = PollUnsupported;
  p.PollIo = PollUnsupported;
  p.Mem = {AccessUnsupported, AccessUnsupported};
  p.Io = {AccessUnsupported, AccessUnsupported};
  // Read comes first, then write. Both have the same type, so swapping them would still compile.
  p.Pci = {PciRead, PciWrite};
  p.CopyMem = CopyMemUnsupported;
  p.Map = MapUnsupported;
  p.Unmap = UnmapUnsupported;
  p.AllocateBuffer = AllocateBufferUnsupported;
  p.FreeBuffer = FreeBufferUnsupported;
  p.Flush = FlushUnsupported;
  p.GetLocation = GetLocation;
  p.Attributes = AttributesUnsupported;
  p.GetBarAttributes = GetBarAttributesUnsupported;
  p.SetBarAttributes = SetBarAttributesUnsupported;
  // Zero size with a null image tells a driver that the function has no option ROM.
  p.RomSize = 0;
  p.RomImage = nullptr;
}

}  // namespace sim::detail
