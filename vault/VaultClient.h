// The image's client of the SMM vault: save, update, restore and attribute requests.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/SmmCommunication.h"
#include "VaultMessages.h"

extern "C" {
extern EFI_SMM_COMMUNICATION_PROTOCOL *mSmmCommunication;
extern VOID *mSmmCommBuffer;

EFI_SMM_COMMUNICATION_PROTOCOL *GetSmmCommunication();
VOID *GetSmmCommBuffer();

// Each returns EFI_INVALID_PARAMETER or EFI_NOT_STARTED when it sends nothing, otherwise
// the status the handler left in the message.
EFI_STATUS VaultSave(const EFI_GUID *VaultId, const VOID *Buffer, UINTN Length);
// Always addresses the copy under ScriptDataVaultId.
EFI_STATUS VaultUpdate(UINTN Offset, const VOID *Buffer, UINTN Length);
EFI_STATUS VaultRestore(const EFI_GUID *VaultId, VOID *Buffer, UINTN *Length);
// Always sets VaultAttributeRestoreInPlace.
EFI_STATUS VaultSetAttributes(const EFI_GUID *VaultId);
}
