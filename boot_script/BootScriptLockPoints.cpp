// The recorder at the platform's lock points: closing and saving the script at DXE-SMM
// ready-to-lock, switching to the SMM copy at SMM ready-to-lock, and freezing the
// boot-time script when the operating system takes over.
#include "BootScriptRecorder.h"

#include "Library/FirmwareServices.h"
#include "Protocol/SmmReadyToLock.h"
#include "VaultClient.h"

extern "C" {

EFI_EVENT mReadyToLockEvent;
VOID *mSmmExitBootRegistration;
VOID *mSmmLegacyBootRegistration;
VOID *mSmmReadyToLockRegistration;
BootScriptLockedArea mSmmLockedArea;

// Closes the DXE record and saves the script once the DXE-SMM lock is known to be in force.
static VOID CloseAndSaveDxeRecord() {
  BootScriptPrivateData *Record = mActiveScriptData;
  if (Record == NULL || Record->Locked) {
    return;
  }
  WriteTerminator();
  Record->Locked = TRUE;
  // A record whose lengths leave its area is locked but saves nothing that it would overrun.
  if (Record->TableAddress != 0 && !ScriptRecordBoundsHold(Record)) {
    return;
  }

  // The whole area with its spare pages, so that SMM can add entries after the lock.
  VOID *Table = reinterpret_cast<VOID *>(static_cast<UINTN>(Record->TableAddress));
  (VOID)VaultSave(&ScriptDataVaultId, Table, static_cast<UINTN>(Record->PageCount) * EFI_PAGE_SIZE);
  (VOID)VaultSetAttributes(&ScriptDataVaultId);
  (VOID)VaultSave(&ScriptAddressVaultId, reinterpret_cast<VOID *>(&Record->TableAddress), sizeof Record->TableAddress);
  (VOID)VaultSetAttributes(&ScriptAddressVaultId);
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  if (mActiveScriptData == NULL) {
    return;
  }
  // Also reached from the immediate signal at start-up, before the platform locks.
  VOID *Interface = NULL;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  CloseAndSaveDxeRecord();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (mSmmScriptData == NULL || mActiveScriptData == mSmmScriptData) {
    return EFI_SUCCESS;
  }
  // The DXE record is closed and saved first if that has not happened yet. SMM is locked
  // now, so no boot service is asked: SMM ready-to-lock is installed only after DXE-SMM
  // ready-to-lock, whose protocol is therefore there.
  CloseAndSaveDxeRecord();
  // A table address in the SMM copy means another image has filled it already.
  if (mActiveScriptData != NULL && mSmmScriptData->TableAddress == 0) {
    CopyBytes(mSmmScriptData, mActiveScriptData, sizeof(BootScriptPrivateData));
    mSmmScriptData->IsSmmCopy = TRUE;
  }
  mActiveScriptData = mSmmScriptData;
  // Until now only platform firmware ran, so the area the SMM copy names now is the one the
  // recorder allocated; later changes to the record cannot move SMM's writes elsewhere.
  mSmmLockedArea.TableAddress = mSmmScriptData->TableAddress;
  mSmmLockedArea.PageCount = mSmmScriptData->PageCount;
  mSmmLockedArea.Captured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmRuntimeEntry(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  BootScriptPrivateData *Record = mActiveScriptData;
  // Only the first of the exit-boot and legacy-boot signals acts.
  if (Record == NULL || Record->RuntimeEntered) {
    return EFI_SUCCESS;
  }
  Record->BootTimeLength = Record->UsedLength + static_cast<UINT32>(sizeof(BootScriptTerminator));
  SaveBootTimeCopy();
  Record->RuntimeEntered = TRUE;
  // Saved with RestorePending set: a record restored from the vault puts the boot-time
  // script back before its next entry.
  Record->RestorePending = TRUE;
  (VOID)VaultSave(&SmmScriptDataVaultId, Record, sizeof(BootScriptPrivateData));
  (VOID)VaultSetAttributes(&SmmScriptDataVaultId);
  Record->RestorePending = FALSE;
  return EFI_SUCCESS;
}

// In SMM after the lock the boot-time copy is saved from an SMRAM copy of the vault's table,
// so that nothing written into reserved memory between the restore and the save reaches it.
static BOOLEAN SaveBootTimeCopyThroughSmram(BootScriptPrivateData *Record) {
  if (mSmmSystemTable == NULL || Record != mSmmScriptData || !mSmmLockedArea.Captured) {
    return FALSE;
  }
  if (!LockedAreaHolds(Record)) {
    return TRUE;  // handled: nothing is saved through a record that names another area
  }
  UINTN Length = static_cast<UINTN>(Record->PageCount) * EFI_PAGE_SIZE;
  VOID *Copy = NULL;
  if (EFI_ERROR(mSmmSystemTable->SmmAllocatePool(EfiRuntimeServicesData, Length, &Copy))) {
    return TRUE;
  }
  EFI_STATUS Status = VaultRestore(&ScriptDataVaultId, Copy, &Length);
  if (!EFI_ERROR(Status) && Length >= Record->BootTimeLength) {
    (VOID)VaultSave(&BootTimeScriptVaultId, Copy, Record->BootTimeLength);
  }
  (VOID)mSmmSystemTable->SmmFreePool(Copy);
  return TRUE;
}

VOID SaveBootTimeCopy() {
  BootScriptPrivateData *Record = mActiveScriptData;
  if (Record == NULL || (Record->TableAddress != 0 && !ScriptRecordBoundsHold(Record))) {
    return;
  }
  // The boot-time copy is taken from the vault's version of the table, not from whatever
  // the reserved memory holds by now; the table itself gets that version back too.
  (VOID)VaultRestore(&ScriptDataVaultId, NULL, NULL);
  if (SaveBootTimeCopyThroughSmram(Record)) {
    return;
  }
  (VOID)VaultSave(&BootTimeScriptVaultId, reinterpret_cast<VOID *>(static_cast<UINTN>(Record->TableAddress)),
                  Record->BootTimeLength);
}

}  // extern "C"
