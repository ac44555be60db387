// The service table globals captured at image entry, and the lookups and
// routines that every subsystem of the image shares.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"

extern "C" {
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;
extern EFI_PCD_PROTOCOL *mPiPcd;
extern TOKEN_PCD_PROTOCOL *mTokenPcd;

// GUIDs are equal when both 64-bit halves are; the first half is compared first.
BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second);

EFI_STATUS FindConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);
EFI_PCD_PROTOCOL *GetPiPcd();
TOKEN_PCD_PROTOCOL *GetTokenPcd();
VOID *AllocateZeroedPool(EFI_MEMORY_TYPE PoolType, UINTN Size);
VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
VOID *ZeroBytes(VOID *Buffer, UINTN Length);
EFI_EVENT CreateReadyToLockNotify(EFI_EVENT_NOTIFY NotifyFunction, VOID **Registration);
}
