// PCI expansion ROM image layout: the ROM header at the start of each image and the PCI
// data structure it points to. Shared by the driver and the simulator's ROM builder.
#pragma once
#include "Base.h"

inline constexpr UINT16 PCI_EXPANSION_ROM_HEADER_SIGNATURE = 0xAA55;  // bytes 0x55, 0xAA
inline constexpr UINT32 PCI_DATA_STRUCTURE_SIGNATURE = 0x52494350;    // "PCIR"
inline constexpr UINT32 EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE = 0x0EF1;
inline constexpr UINTN PCI_EXPANSION_ROM_UNIT = 512;  // image lengths count in these

inline constexpr UINT8 PCI_CODE_TYPE_PCAT_IMAGE = 0x00;
inline constexpr UINT8 PCI_CODE_TYPE_EFI_IMAGE = 0x03;
inline constexpr UINT8 PCI_INDICATOR_LAST_IMAGE = 0x80;

inline constexpr UINT8 PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST = 3;  // first revision with a device list
inline constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
inline constexpr UINT8 PCI_CLASS_DISPLAY_VGA = 0x00;

// What every image begins with, whatever its code type.
struct PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  UINT8 Reserved[0x16];
  UINT16 PcirOffset;
} PACKED;
static_assert(sizeof(PCI_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(OFFSET_OF(PCI_EXPANSION_ROM_HEADER, Signature) == 0x00);
static_assert(OFFSET_OF(PCI_EXPANSION_ROM_HEADER, Reserved) == 0x02);
static_assert(OFFSET_OF(PCI_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);

// Legacy (PC-AT) image header.
struct EFI_LEGACY_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  UINT8 Size512;
  UINT8 InitEntryPoint[3];
  UINT8 Reserved[0x12];
  UINT16 PcirOffset;
} PACKED;
static_assert(sizeof(EFI_LEGACY_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(OFFSET_OF(EFI_LEGACY_EXPANSION_ROM_HEADER, Signature) == 0x00);
static_assert(OFFSET_OF(EFI_LEGACY_EXPANSION_ROM_HEADER, Size512) == 0x02);
static_assert(OFFSET_OF(EFI_LEGACY_EXPANSION_ROM_HEADER, InitEntryPoint) == 0x03);
static_assert(OFFSET_OF(EFI_LEGACY_EXPANSION_ROM_HEADER, Reserved) == 0x06);
static_assert(OFFSET_OF(EFI_LEGACY_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);

// UEFI image header.
struct EFI_PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  UINT16 InitializationSize;  // in 512-byte units
  UINT32 EfiSignature;
  UINT16 EfiSubsystem;
  UINT16 EfiMachineType;
  UINT16 CompressionType;
  UINT8 Reserved[8];
  UINT16 EfiImageHeaderOffset;
  UINT16 PcirOffset;
} PACKED;
static_assert(sizeof(EFI_PCI_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, Signature) == 0x00);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, InitializationSize) == 0x02);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, EfiSignature) == 0x04);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, EfiSubsystem) == 0x08);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, EfiMachineType) == 0x0A);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, CompressionType) == 0x0C);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, Reserved) == 0x0E);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, EfiImageHeaderOffset) == 0x16);
static_assert(OFFSET_OF(EFI_PCI_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);

// PCI data structure of revisions 0 to 2.
struct PCI_DATA_STRUCTURE {
  UINT32 Signature;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Reserved0;
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];  // programming interface, sub-class, base class
  UINT16 ImageLength;  // in 512-byte units
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  UINT16 Reserved1;
} PACKED;
static_assert(sizeof(PCI_DATA_STRUCTURE) == 0x18);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Signature) == 0x00);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, VendorId) == 0x04);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, DeviceId) == 0x06);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Reserved0) == 0x08);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Length) == 0x0A);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Revision) == 0x0C);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, ClassCode) == 0x0D);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, ImageLength) == 0x10);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, CodeRevision) == 0x12);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, CodeType) == 0x14);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Indicator) == 0x15);
static_assert(OFFSET_OF(PCI_DATA_STRUCTURE, Reserved1) == 0x16);

// PCI data structure of revision 3 and later.
struct PCI_3_0_DATA_STRUCTURE {
  UINT32 Signature;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 DeviceListOffset;  // from the start of this structure; 0 when there is no list
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  UINT16 ImageLength;
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  UINT16 MaxRuntimeImageLength;
  UINT16 ConfigUtilityCodeHeaderOffset;
  UINT16 DMTFCLPEntryPointOffset;
} PACKED;
static_assert(sizeof(PCI_3_0_DATA_STRUCTURE) == 0x1C);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, Signature) == 0x00);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, VendorId) == 0x04);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, DeviceId) == 0x06);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, DeviceListOffset) == 0x08);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, Length) == 0x0A);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, Revision) == 0x0C);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, ClassCode) == 0x0D);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, ImageLength) == 0x10);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, CodeRevision) == 0x12);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, CodeType) == 0x14);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, Indicator) == 0x15);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, MaxRuntimeImageLength) == 0x16);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, ConfigUtilityCodeHeaderOffset) == 0x18);
static_assert(OFFSET_OF(PCI_3_0_DATA_STRUCTURE, DMTFCLPEntryPointOffset) == 0x1A);

inline constexpr UINTN PCI_CLASS_CODE_SUBCLASS = 1;  // index into ClassCode
inline constexpr UINTN PCI_CLASS_CODE_BASE = 2;

// The byte a legacy display image of this platform keeps its checksum in; the device ID
// rewrite adjusts it so the image's byte sum stays the same.
inline constexpr UINTN LEGACY_DISPLAY_CHECKSUM_OFFSET = 0x21;

// One entry of a revision-3 device list; the list ends with a zero entry.
struct PCI_DEVICE_LIST_ENTRY {
  UINT16 DeviceId;
} PACKED;
static_assert(sizeof(PCI_DEVICE_LIST_ENTRY) == 2);
static_assert(OFFSET_OF(PCI_DEVICE_LIST_ENTRY, DeviceId) == 0);
