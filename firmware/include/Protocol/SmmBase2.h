// EFI_SMM_BASE2_PROTOCOL: whether the CPU is in SMM, and where the SMM system table is.
#pragma once
#include "Base.h"
#include "Protocol/SmmSystemTable2.h"

// Lets a driver ask whether it is currently executing in SMM and, if so, fetch the SMM system
// table. InSmm answers through its BOOLEAN output, so the returned status must be checked
// separately.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

struct EFI_SMM_BASE2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// Call this after InSmm has reported TRUE; the table is meant for code running in SMM.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
