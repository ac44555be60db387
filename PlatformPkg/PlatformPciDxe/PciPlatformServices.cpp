// The four services of EFI_PCI_PLATFORM_PROTOCOL, and the option ROM registry they answer from.
#include "PlatformPciDxe.h"
#include "Library/FirmwareServices.h"
#include "OptionRomScan.h"

extern "C" {

// Answers platform calls for PCI enumeration: two services need no device access, one programs a
// configuration register at chipset exit, and GetPciRom supplies option ROM images. A ROM request
// reads the device's IDs, runs the scan, searches mOptionRomList and passes the match through
// OptionRomImageFor. The driver entry sets mRootBridgeIo and the list head before it publishes
// these functions, which rely on both.
LIST_ENTRY mOptionRomList;

EFI_STATUS EFIAPI PlatformNotify(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                 EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                 EFI_PCI_EXECUTION_PHASE ChipsetPhase) {
  (VOID)This;
  (VOID)HostBridge;
  (VOID)Phase;
  (VOID)ChipsetPhase;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformPrepController(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                         EFI_HANDLE RootBridge,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS PciAddress,
                                         EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
                                         EFI_PCI_EXECUTION_PHASE ChipsetPhase) {
  (VOID)This;
  (VOID)HostBridge;
  (VOID)RootBridge;
  (VOID)Phase;
  // Any other execution phase is refused before configuration space is touched.
  if (ChipsetPhase != ChipsetExit) {
    return EFI_UNSUPPORTED;
  }
  // Every access goes through the root bridge found at entry, whatever the caller names.
  UINT64 Address = EFI_PCI_ADDRESS(PciAddress.Bus, PciAddress.Device, PciAddress.Function, kPrepControllerRegister);
  UINT16 Discarded = 0;
  (VOID)mRootBridgeIo->Pci.Read(mRootBridgeIo, EfiPciWidthUint16, Address, 1, &Discarded);
  // One 16-bit write covers two byte registers: 0x08 lands at offset 0x0C and 0x40 at 0x0D.
  UINT16 Value = kPrepControllerValue;
  (VOID)mRootBridgeIo->Pci.Write(mRootBridgeIo, EfiPciWidthUint16, Address, 1, &Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPlatformPolicy(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_PCI_PLATFORM_POLICY *PciPolicy) {
  (VOID)This;
  if (PciPolicy == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *PciPolicy = EFI_RESERVE_VGA_IO_ALIAS;
  return EFI_SUCCESS;
}

// Returns the first match in append order, so the earliest registered image wins when an ID pair
// occurs twice. On an empty list the head links to itself and the result is NULL.
static OptionRomEntry *FindOptionRomEntry(UINT16 VendorId, UINT16 DeviceId) {
  for (LIST_ENTRY *Link = mOptionRomList.ForwardLink; Link != &mOptionRomList; Link = Link->ForwardLink) {
    // Link sits at offset 40 in the entry, so a link at 0x1028 belongs to an entry at 0x1000.
    OptionRomEntry *Entry =
        reinterpret_cast<OptionRomEntry *>(reinterpret_cast<UINT8 *>(Link) - OFFSET_OF(OptionRomEntry, Link));
    if (Entry->VendorId == VendorId && Entry->DeviceId == DeviceId) {
      return Entry;
    }
  }
  return NULL;
}

EFI_STATUS EFIAPI GetPciRom(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                            UINTN *RomSize) {
  (VOID)This;
  if (RomImage == NULL || RomSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_PCI_IO_PROTOCOL *PciIo = NULL;
  EFI_STATUS Status = mBootServices->HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid,
                                                    reinterpret_cast<VOID **>(&PciIo));
  if (EFI_ERROR(Status) || PciIo == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT16 VendorId = 0;
  UINT16 DeviceId = 0;
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0x00, 1, &VendorId))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0x02, 1, &DeviceId))) {
    return EFI_DEVICE_ERROR;
  }

  (VOID)ProgramSubsystemIds();
  (VOID)ScanOptionRomFiles();

  OptionRomEntry *Entry = FindOptionRomEntry(VendorId, DeviceId);
  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }
  // This is either the shared registry buffer or a fresh copy carrying the entry's device ID; both
  // are RomSize bytes long. The caller's outputs are written only after this succeeds, so a
  // failure leaves them unchanged.
  VOID *Image = OptionRomImageFor(Entry);
  if (Image == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  *RomImage = Image;
  *RomSize = Entry->RomSize;
  return EFI_SUCCESS;
}

}  // extern "C"
