// Option ROM file scan: each option ROM file's raw section is read from the first firmware
// volume that holds it, checked, and registered under every vendor/device ID it serves.
#include "OptionRomScan.h"

#include "Library/FirmwareServices.h"
#include "PciExpansionRom.h"
#include "Protocol/FirmwareVolume2.h"

extern "C" {

const EFI_GUID OptionRomFileTable[2] = {
    {0x9CBA9D12, 0xA029, 0x4366, {0xAB, 0x1E, 0x17, 0x2B, 0x81, 0x91, 0x47, 0x57}},
    {0x6C568B33, 0xE41D, 0x420D, {0x85, 0x91, 0xA0, 0x8B, 0xB0, 0x6B, 0x33, 0xFD}},
};

const UINT16 CompatibleVgaIdTable[2] = {0x1002, 0x1636};

// The file that setup options can keep out of the scan.
static const EFI_GUID mSkippableOptionRomFile = {
    0x6C568B33, 0xE41D, 0x420D, {0x85, 0x91, 0xA0, 0x8B, 0xB0, 0x6B, 0x33, 0xFD}};

// The PCI data structure of an image, or NULL when the image is not one to register:
// no 0x55 0xAA signature, a PCI data structure that leaves the section or lacks "PCIR",
// an image length larger than the section (the image would be handed out cut short),
// or (revision 3 and later) a device list whose zero entry is not inside the section.
static PCI_DATA_STRUCTURE *LocatePciDataStructure(UINT8 *Image, UINT64 Size) {
  if (Image == NULL || Size < sizeof(PCI_EXPANSION_ROM_HEADER)) {
    return NULL;
  }
  const PCI_EXPANSION_ROM_HEADER *Header = reinterpret_cast<const PCI_EXPANSION_ROM_HEADER *>(Image);
  if (Header->Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE) {
    return NULL;
  }
  UINT64 PcirOffset = Header->PcirOffset;
  if (PcirOffset > Size || Size - PcirOffset < sizeof(PCI_DATA_STRUCTURE)) {
    return NULL;
  }
  PCI_DATA_STRUCTURE *Pcir = reinterpret_cast<PCI_DATA_STRUCTURE *>(Image + PcirOffset);
  if (Pcir->Signature != PCI_DATA_STRUCTURE_SIGNATURE) {
    return NULL;
  }
  if (static_cast<UINT64>(Pcir->ImageLength) * PCI_EXPANSION_ROM_UNIT > Size) {
    return NULL;
  }
  if (Pcir->Revision < PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST) {
    return Pcir;
  }
  if (Size - PcirOffset < sizeof(PCI_3_0_DATA_STRUCTURE)) {
    return NULL;
  }
  const PCI_3_0_DATA_STRUCTURE *Pcir3 = reinterpret_cast<const PCI_3_0_DATA_STRUCTURE *>(Pcir);
  if (Pcir3->DeviceListOffset == 0) {
    return Pcir;
  }
  UINT64 ListOffset = PcirOffset + Pcir3->DeviceListOffset;
  if (ListOffset > Size) {
    return NULL;
  }
  const PCI_DEVICE_LIST_ENTRY *List = reinterpret_cast<const PCI_DEVICE_LIST_ENTRY *>(Image + ListOffset);
  UINT64 Room = (Size - ListOffset) / sizeof(PCI_DEVICE_LIST_ENTRY);
  for (UINT64 Index = 0; Index < Room; Index++) {
    if (List[Index].DeviceId == 0) {
      return Pcir;
    }
  }
  return NULL;
}

static BOOLEAN IsLegacyDisplayImage(const PCI_DATA_STRUCTURE *Pcir) {
  return Pcir->Revision < PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST &&
                 Pcir->ClassCode[PCI_CLASS_CODE_BASE] == PCI_CLASS_DISPLAY &&
                 Pcir->ClassCode[PCI_CLASS_CODE_SUBCLASS] == PCI_CLASS_DISPLAY_VGA
             ? TRUE
             : FALSE;
}

// The checksum byte must lie inside the section and outside the PCI data structure, whose
// device ID the rewrite changes; otherwise the image cannot take another ID and keep its sum.
static BOOLEAN CanRewriteDeviceId(const UINT8 *Image, UINT64 Size, const PCI_DATA_STRUCTURE *Pcir) {
  if (Size <= LEGACY_DISPLAY_CHECKSUM_OFFSET) {
    return FALSE;
  }
  UINT64 PcirOffset = static_cast<UINT64>(reinterpret_cast<const UINT8 *>(Pcir) - Image);
  if (PcirOffset <= LEGACY_DISPLAY_CHECKSUM_OFFSET &&
      LEGACY_DISPLAY_CHECKSUM_OFFSET < PcirOffset + sizeof(PCI_DATA_STRUCTURE)) {
    return FALSE;
  }
  return TRUE;
}

// Registers one checked image. The first entry is the image's own ID; the section buffer is
// released only when no entry refers to it.
static EFI_STATUS RegisterOptionRomImage(const EFI_GUID *FileName, UINT8 *Image, UINT64 Size,
                                         const PCI_DATA_STRUCTURE *Pcir) {
  UINT16 VendorId = Pcir->VendorId;
  UINT16 DeviceId = Pcir->DeviceId;
  EFI_STATUS Status = AddOptionRomEntry(FileName, VendorId, DeviceId, Image, Size);
  if (EFI_ERROR(Status)) {
    (VOID)mBootServices->FreePool(Image);
    return Status;
  }

  if (Pcir->Revision >= PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST) {
    const PCI_3_0_DATA_STRUCTURE *Pcir3 = reinterpret_cast<const PCI_3_0_DATA_STRUCTURE *>(Pcir);
    if (Pcir3->DeviceListOffset == 0) {
      return EFI_SUCCESS;
    }
    // LocatePciDataStructure found the zero entry inside the section.
    const PCI_DEVICE_LIST_ENTRY *List = reinterpret_cast<const PCI_DEVICE_LIST_ENTRY *>(
        reinterpret_cast<const UINT8 *>(Pcir) + Pcir3->DeviceListOffset);
    for (UINT64 Index = 0; List[Index].DeviceId != 0; Index++) {
      if (List[Index].DeviceId == DeviceId) {
        continue;
      }
      Status = AddOptionRomEntry(FileName, VendorId, List[Index].DeviceId, Image, Size);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    return EFI_SUCCESS;
  }

  if (!IsLegacyDisplayImage(Pcir) || !CanRewriteDeviceId(Image, Size, Pcir)) {
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; Index < sizeof CompatibleVgaIdTable / sizeof CompatibleVgaIdTable[0]; Index++) {
    if (CompatibleVgaIdTable[Index] == DeviceId) {
      continue;
    }
    Status = AddOptionRomEntry(FileName, VendorId, CompatibleVgaIdTable[Index], Image, Size);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Reads the file's raw section from the first volume, in handle order, that yields it.
// EFI_OUT_OF_RESOURCES stops the whole scan; any other failure only this file.
static EFI_STATUS ReadOptionRomSection(const EFI_GUID *FileName, UINT8 **Image, UINTN *Size) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      mBootServices->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }

  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
    EFI_STATUS LookupStatus = mBootServices->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid,
                                                            reinterpret_cast<VOID **>(&Volume));
    if (EFI_ERROR(LookupStatus) || Volume == NULL) {
      Status = LookupStatus == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
      break;
    }
    VOID *Buffer = NULL;
    UINTN BufferSize = 0;
    UINT32 AuthenticationStatus = 0;
    EFI_STATUS ReadStatus = Volume->ReadSection(Volume, FileName, EFI_SECTION_RAW, 0, &Buffer, &BufferSize,
                                                &AuthenticationStatus);
    if (!EFI_ERROR(ReadStatus) && Buffer != NULL) {
      *Image = static_cast<UINT8 *>(Buffer);
      *Size = BufferSize;
      Status = EFI_SUCCESS;
      break;
    }
  }
  if (Handles != NULL) {
    (VOID)mBootServices->FreePool(Handles);
  }
  return Status;
}

EFI_STATUS ScanOptionRomFiles() {
  BOOLEAN SkipSecondFile = mPlatformSetup.SetupOption0 != 0 || mPlatformSetup.SetupOption1 != 0 ? TRUE : FALSE;
  for (UINTN FileIndex = 0; FileIndex < sizeof OptionRomFileTable / sizeof OptionRomFileTable[0]; FileIndex++) {
    const EFI_GUID *FileName = &OptionRomFileTable[FileIndex];
    if (SkipSecondFile && CompareGuid(FileName, &mSkippableOptionRomFile)) {
      continue;
    }

    UINT8 *Image = NULL;
    UINTN Size = 0;
    EFI_STATUS Status = ReadOptionRomSection(FileName, &Image, &Size);
    if (Status == EFI_OUT_OF_RESOURCES) {
      return Status;
    }
    if (EFI_ERROR(Status)) {
      continue;
    }

    const PCI_DATA_STRUCTURE *Pcir = LocatePciDataStructure(Image, Size);
    if (Pcir == NULL) {
      // Nothing will refer to a section that is not a usable image.
      (VOID)mBootServices->FreePool(Image);
      continue;
    }
    Status = RegisterOptionRomImage(FileName, Image, Size, Pcir);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

VOID *OptionRomImageFor(const OptionRomEntry *Entry) {
  UINT8 *Image = static_cast<UINT8 *>(Entry->RomImage);
  PCI_DATA_STRUCTURE *Pcir = LocatePciDataStructure(Image, Entry->RomSize);
  if (Pcir == NULL || Pcir->DeviceId == Entry->DeviceId) {
    return Image;
  }
  if (!IsLegacyDisplayImage(Pcir) || !CanRewriteDeviceId(Image, Entry->RomSize, Pcir)) {
    return Image;
  }
  // Entries under other IDs share the registry's buffer, and the PCI bus driver keeps every
  // pointer it is given: the rewrite goes into a copy of this request's own.
  UINT8 *Copy = NULL;
  EFI_STATUS Status = mBootServices->AllocatePool(EfiBootServicesData, static_cast<UINTN>(Entry->RomSize),
                                                  reinterpret_cast<VOID **>(&Copy));
  if (EFI_ERROR(Status) || Copy == NULL) {
    return NULL;
  }
  CopyBytes(Copy, Image, static_cast<UINTN>(Entry->RomSize));
  UINTN PcirOffset = static_cast<UINTN>(reinterpret_cast<UINT8 *>(Pcir) - Image);
  PCI_DATA_STRUCTURE *CopyPcir = reinterpret_cast<PCI_DATA_STRUCTURE *>(Copy + PcirOffset);
  UINT16 OldId = CopyPcir->DeviceId;
  UINT16 NewId = Entry->DeviceId;
  UINT8 Change = static_cast<UINT8>((OldId & 0xFF) + (OldId >> 8) - (NewId & 0xFF) - (NewId >> 8));
  Copy[LEGACY_DISPLAY_CHECKSUM_OFFSET] = static_cast<UINT8>(Copy[LEGACY_DISPLAY_CHECKSUM_OFFSET] + Change);
  CopyPcir->DeviceId = NewId;
  return Copy;
}

}  // extern "C"
