// SmmCommRegionTable: the configuration table that announces SMM communication buffers.
#pragma once
#include "Base.h"
#include "Uefi/MemoryTypes.h"

inline constexpr EFI_GUID gSmmCommRegionTableGuid = {
    0x4E28CA50, 0xD582, 0x44AC, {0xA1, 0x1F, 0xE3, 0xD5, 0x65, 0x26, 0xDB, 0x34}};

// Descriptors follow the header, DescriptorSize bytes apart; each begins with an EFI_MEMORY_DESCRIPTOR.
struct SMM_COMM_REGION_TABLE_HEADER {
  UINT32 Version;
  UINT32 DescriptorCount;
  UINT32 DescriptorSize;
  UINT32 Reserved;
};
static_assert(OFFSET_OF(SMM_COMM_REGION_TABLE_HEADER, DescriptorCount) == 4);
static_assert(OFFSET_OF(SMM_COMM_REGION_TABLE_HEADER, DescriptorSize) == 8);
static_assert(sizeof(SMM_COMM_REGION_TABLE_HEADER) == 16);
