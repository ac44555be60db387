// The option ROM registry: a circular list appended to in scan order, never shrunk.
#include "PlatformPciDxe.h"
#include "Library/FirmwareServices.h"

extern "C" {

// Keeps the registry that ScanOptionRomFiles fills and GetPciRom searches. The head must be linked
// to itself here before the first append or walk, because both follow its links without a null
// check.
VOID InitializeOptionRomList() {
  mOptionRomList.ForwardLink = &mOptionRomList;
  mOptionRomList.BackLink = &mOptionRomList;
}

EFI_STATUS AddOptionRomEntry(const EFI_GUID *FileName, UINT16 VendorId, UINT16 DeviceId, VOID *RomImage,
                             UINT64 RomSize) {
  OptionRomEntry *Entry = NULL;
  EFI_STATUS Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof *Entry,
                                                  reinterpret_cast<VOID **>(&Entry));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ZeroBytes(Entry, sizeof *Entry);
  CopyBytes(&Entry->FileName, FileName, sizeof Entry->FileName);
  Entry->VendorId = VendorId;
  Entry->DeviceId = DeviceId;
  Entry->RomImage = RomImage;
  Entry->RomSize = RomSize;

  // On an empty list Tail is the head itself, so these same assignments leave both head links on
  // the new entry without a special case.
  LIST_ENTRY *Tail = mOptionRomList.BackLink;
  Entry->Link.ForwardLink = &mOptionRomList;
  Entry->Link.BackLink = Tail;
  Tail->ForwardLink = &Entry->Link;
  mOptionRomList.BackLink = &Entry->Link;
  return EFI_SUCCESS;
}

}  // extern "C"
