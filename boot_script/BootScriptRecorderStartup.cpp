// Recorder start-up and shutdown: find or create the DXE record and, inside SMM, the SMM
// copy; publish what this image created; hook the lock-point callbacks. The finaliser
// releases only what this image obtained.
#include "BootScriptRecorder.h"

#include "Library/FirmwareServices.h"
#include "Library/ImageChain.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"

extern "C" {

BootScriptPrivateData *mActiveScriptData;
BootScriptPrivateData *mSmmScriptData;
BOOLEAN mDxeScriptDataAllocated;
BOOLEAN mSmmScriptDataAllocated;
EFI_SMM_SYSTEM_TABLE2 *mSmmSystemTable;

static BootScriptPrivateData *RecordAt(UINT64 Address) {
  return reinterpret_cast<BootScriptPrivateData *>(static_cast<UINTN>(Address));
}

// The DXE record of an earlier image, or a new one published by this image. NULL when
// there is none: then the recorder has no record and every later operation refuses.
static BootScriptPrivateData *FindOrCreateDxeRecord() {
  EFI_PCD_PROTOCOL *PiPcd = GetPiPcd();
  if (PiPcd == NULL) {
    return NULL;
  }
  UINT64 Address = PiPcd->Get64(&ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken);
  if (Address != 0) {
    return RecordAt(Address);
  }
  EFI_PHYSICAL_ADDRESS Page = BOOT_SCRIPT_MAX_ADDRESS;
  EFI_STATUS Status = mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Page);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  mDxeScriptDataAllocated = TRUE;
  (VOID)PiPcd->Set64(&ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken, Page);
  BootScriptPrivateData *Record = RecordAt(Page);
  ZeroBytes(Record, sizeof(BootScriptPrivateData));

  // The record is active before the notify's immediate run, so that a lock protocol that is
  // already installed closes and saves this record at once.
  mActiveScriptData = Record;
  VOID *Registration = NULL;
  mReadyToLockEvent = CreateReadyToLockNotify(OnDxeSmmReadyToLock, &Registration);
  return Record;
}

// The SMM copy of an earlier SMM image, or a new one published by this image; NULL when
// there is none.
static BootScriptPrivateData *FindOrCreateSmmCopy() {
  TOKEN_PCD_PROTOCOL *TokenPcd = GetTokenPcd();
  if (TokenPcd == NULL) {
    return NULL;
  }
  UINT64 Address = TokenPcd->Get64(SmmScriptDataAddressSettingToken);
  if (Address != 0) {
    return RecordAt(Address);
  }
  VOID *Pool = NULL;
  EFI_STATUS Status = mSmmSystemTable->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BootScriptPrivateData), &Pool);
  if (EFI_ERROR(Status) || Pool == NULL) {
    return NULL;
  }
  mSmmScriptDataAllocated = TRUE;
  (VOID)TokenPcd->Set64(SmmScriptDataAddressSettingToken, static_cast<UINT64>(reinterpret_cast<UINTN>(Pool)));
  ZeroBytes(Pool, sizeof(BootScriptPrivateData));

  // The image that created the SMM copy hands the script over to runtime; adopters leave it to it.
  (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gSmmExitBootSignalProtocolGuid, OnSmmRuntimeEntry,
                                                   &mSmmExitBootRegistration);
  (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gSmmLegacyBootSignalProtocolGuid, OnSmmRuntimeEntry,
                                                   &mSmmLegacyBootRegistration);
  return static_cast<BootScriptPrivateData *>(Pool);
}

EFI_STATUS BootScriptRecorderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;

  BootScriptPrivateData *DxeRecord = FindOrCreateDxeRecord();
  if (DxeRecord == NULL) {
    return EFI_SUCCESS;
  }
  mActiveScriptData = DxeRecord;

  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL,
                                                    reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status) || SmmBase2 == NULL) {
    return EFI_SUCCESS;
  }
  BOOLEAN InSmram = FALSE;
  Status = SmmBase2->InSmm(SmmBase2, &InSmram);
  if (EFI_ERROR(Status) || !InSmram) {
    return EFI_SUCCESS;
  }
  Status = SmmBase2->GetSmstLocation(SmmBase2, &mSmmSystemTable);
  if (EFI_ERROR(Status) || mSmmSystemTable == NULL) {
    // Nothing below may call through a table that was not handed out.
    mSmmSystemTable = NULL;
    return EFI_SUCCESS;
  }

  BootScriptPrivateData *SmmCopy = FindOrCreateSmmCopy();
  if (SmmCopy == NULL) {
    return EFI_SUCCESS;
  }
  mSmmScriptData = SmmCopy;
  // Every SMM image switches its own active record at the lock.
  (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                                   &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

VOID BootScriptRecorderFini() {
  if (mReadyToLockEvent != NULL) {
    (VOID)mBootServices->CloseEvent(mReadyToLockEvent);
  }
  if (mSmmSystemTable != NULL) {
    // A NULL function with the key undoes a registration.
    if (mSmmExitBootRegistration != NULL) {
      (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gSmmExitBootSignalProtocolGuid, NULL,
                                                       &mSmmExitBootRegistration);
    }
    if (mSmmLegacyBootRegistration != NULL) {
      (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gSmmLegacyBootSignalProtocolGuid, NULL,
                                                       &mSmmLegacyBootRegistration);
    }
    if (mSmmReadyToLockRegistration != NULL) {
      (VOID)mSmmSystemTable->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, NULL,
                                                       &mSmmReadyToLockRegistration);
    }
  }

  // mActiveScriptData still names the DXE record here: the finaliser runs only from the entry.
  if (mDxeScriptDataAllocated && mActiveScriptData != NULL) {
    (VOID)mBootServices->FreePages(static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(mActiveScriptData)), 1);
    EFI_PCD_PROTOCOL *PiPcd = GetPiPcd();
    if (PiPcd != NULL) {
      (VOID)PiPcd->Set64(&ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken, 0);
    }
  }
  if (mSmmSystemTable != NULL && mSmmScriptDataAllocated && mSmmScriptData != NULL) {
    (VOID)mSmmSystemTable->SmmFreePool(mSmmScriptData);
    TOKEN_PCD_PROTOCOL *TokenPcd = GetTokenPcd();
    if (TokenPcd != NULL) {
      (VOID)TokenPcd->Set64(SmmScriptDataAddressSettingToken, 0);
    }
  }
}

}  // extern "C"
