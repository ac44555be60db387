// EFI_LOADED_IMAGE_PROTOCOL: installed by the loader on every image handle.
#pragma once
#include "Base.h"
#include "Uefi/SystemTable.h"

// Gives the layout of the record that describes a loaded image: who loaded it, from where, and
// which memory it occupies.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  // Padded to 8 bytes, which puts SystemTable at 0x10.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50);
// The two memory types share the 8 bytes at 0x50, so Unload sits at 0x58 and the struct ends at
// 0x60.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);
