// AMD S3 save table set-up at image start, the lock mark, and the finaliser.
#include "AmdS3SaveLib.h"
#include "Diagnostics.h"
#include "Guid/EventGroup.h"
#include "Library/FirmwareServices.h"
#include "Library/ImageChain.h"
#include "Library/X86Access.h"
#include "Protocol/SmmReadyToLock.h"

extern "C" {

AmdS3LibPrivateData *mAmdS3LibPrivateData;
EFI_EVENT mBootScriptLockEvent;
EFI_EVENT mCloseTableEvent;
BOOLEAN mBootScriptLockEventClosed;

// Creates and publishes the table, and attaches it to the record this image works on.
static EFI_STATUS CreateAmdS3Table(TOKEN_PCD_PROTOCOL *TokenPcd) {
  UINT64 Size = TokenPcd->Get64(AmdS3TableSizeSetting);
  if (Size < kAmdS3TableMinimumSize) {
    Size = kAmdS3TableMinimumSize;
  }
  LogMessage(AmdS3LogLevel, "AmdS3LibTableHeader buffer size = 0x%x\n", Size);

  // The block carries the boundary mark behind its last table byte; a size whose block
  // cannot be expressed is a failed allocation like any other.
  UINT8 *Table = NULL;
  if (Size <= ~static_cast<UINT64>(0) - kAmdS3TableBoundaryMarkSize) {
    Table = static_cast<UINT8 *>(AllocateZeroedPool(EfiRuntimeServicesData, Size + kAmdS3TableBoundaryMarkSize));
  }
  if (Table == NULL) {
    LogMessage(AmdS3LogLevel, "AmdS3LibTableHeader buffer allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }

  UINT64 TableAddress = reinterpret_cast<UINTN>(Table);
  (VOID)TokenPcd->Set64(AmdS3TableSetting, TableAddress);
  mAmdS3LibPrivateData->TableAddress = TableAddress;

  AmdS3LibTableHeader *Header = reinterpret_cast<AmdS3LibTableHeader *>(Table);
  Header->Signature = kAmdS3TableSignature;
  Header->Version = kAmdS3TableVersion;
  Header->BoundaryOffset = kAmdS3TableBoundaryOffset;
  Header->NextOffset = sizeof(AmdS3LibTableHeader);
  UINT32 BoundaryMark = kAmdS3TableBoundaryMark;
  CopyBytes(Table + kAmdS3TableBoundaryOffset, &BoundaryMark, sizeof BoundaryMark);
  return EFI_SUCCESS;
}

// Creates both events of a record this image has just created.
static EFI_STATUS CreateAmdS3Events() {
  VOID *Registration = NULL;
  EFI_EVENT LockEvent = CreateReadyToLockNotify(OnBootScriptLock, &Registration);
  // When the lock protocol was already installed, the run at registration has marked the
  // record and closed this very event: it is not kept for the finaliser.
  if (!mBootScriptLockEventClosed) {
    mBootScriptLockEvent = LockEvent;
  }
  if (LockEvent == NULL) {
    HaltWithCode(kCheckpointBootScriptLockEvent);
    // A debugger may have supplied the event meanwhile.
    if (*static_cast<EFI_EVENT volatile *>(&mBootScriptLockEvent) == NULL) {
      LogMessage(AmdS3LogLevel, "AmdS3SaveLib create BootScriptLock Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }

  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AmdS3SaveCloseTableCallBack,
                                                   NULL, &gEfiEventReadyToBootGuid, &mCloseTableEvent);
  if (Status != EFI_SUCCESS) {
    HaltWithCode(kCheckpointCloseTableEvent);
    if (EFI_ERROR(Status)) {
      // Whatever the service left there is not an event of this image.
      mCloseTableEvent = NULL;
      LogMessage(AmdS3LogLevel, "AmdS3SaveLib create CloseTable Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS AmdS3SaveInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;

  TOKEN_PCD_PROTOCOL *TokenPcd = GetTokenPcd();
  if (TokenPcd == NULL) {
    LogMessage(AmdS3LogLevel, "AmdS3SaveLib TokenPcdProtocol not found\n");
    return EFI_UNSUPPORTED;
  }

  AmdS3LibPrivateData *Record = reinterpret_cast<AmdS3LibPrivateData *>(TokenPcd->Get64(AmdS3PrivateDataSetting));

  if ((AsmReadMsr64(kMsrMmioConfigBase) & kMmioConfigEnable) == 0) {
    HaltWithCode(kCheckpointMmioConfigDisabled);
  }

  if (Record == NULL) {
    LogMessage(AmdS3LogLevel, "AmdS3LibPrivateData allocation\n");
    Record = static_cast<AmdS3LibPrivateData *>(AllocateZeroedPool(EfiRuntimeServicesData, sizeof *Record));
    if (Record == NULL) {
      HaltWithCode(kCheckpointRecordAllocation);
      LogMessage(AmdS3LogLevel, "AmdS3LibPrivateData allocate fail\n");
      return EFI_OUT_OF_RESOURCES;
    }
    (VOID)TokenPcd->Set64(AmdS3PrivateDataSetting, reinterpret_cast<UINTN>(Record));
    // OnBootScriptLock may run as soon as its event exists, and writes through this.
    mAmdS3LibPrivateData = Record;
    EFI_STATUS Status = CreateAmdS3Events();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  mAmdS3LibPrivateData = Record;

  if (TokenPcd->Get64(AmdS3TableSetting) != 0) {
    // A table exists already; it and the record's TableAddress stay as they are.
    return EFI_SUCCESS;
  }
  return CreateAmdS3Table(TokenPcd);
}

VOID EFIAPI OnBootScriptLock(EFI_EVENT Event, VOID *Context) {
  (VOID)Context;
  VOID *Interface = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface);
  if (EFI_ERROR(Status)) {
    // Not locked yet; the event stays registered for the installation.
    return;
  }
  if (Event != NULL) {
    (VOID)mBootServices->CloseEvent(Event);
    mBootScriptLockEventClosed = TRUE;
    if (mBootScriptLockEvent == Event) {
      mBootScriptLockEvent = NULL;
    }
  }
  mAmdS3LibPrivateData->BootScriptLocked = 1;
}

VOID AmdS3SaveFini() {
  if (mBootScriptLockEvent != NULL) {
    EFI_STATUS Status = mBootServices->CloseEvent(mBootScriptLockEvent);
    if (Status != EFI_SUCCESS) {
      HaltWithCode(kCheckpointCloseBootScriptLock);
    }
  }
  if (mCloseTableEvent != NULL) {
    EFI_STATUS Status = mBootServices->CloseEvent(mCloseTableEvent);
    if (Status != EFI_SUCCESS) {
      HaltWithCode(kCheckpointCloseCloseTable);
    }
  }
}

}  // extern "C"
