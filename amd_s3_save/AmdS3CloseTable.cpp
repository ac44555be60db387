// Ready-to-boot hand-off: the table is checked, terminated, announced to the AMD S3 SMM
// handler and released.
#include "AmdS3SaveLib.h"
#include "Diagnostics.h"
#include "Library/FirmwareServices.h"
#include "Protocol/SmmCommunication.h"

extern "C" {

// A debugger may repair the table while a checkpoint is shown, so every read goes to memory.
static const volatile AmdS3LibTableHeader *AttachedTableHeader() {
  return reinterpret_cast<const volatile AmdS3LibTableHeader *>(mAmdS3LibPrivateData->TableAddress);
}

static BOOLEAN TableSignaturePresent() { return AttachedTableHeader()->Signature == kAmdS3TableSignature; }

static BOOLEAN TableBoundaryMarkPresent() {
  const volatile AmdS3LibTableHeader *Header = AttachedTableHeader();
  UINT64 BoundaryOffset = Header->BoundaryOffset;
  // Every table is built with this boundary; any other one would lead outside the block.
  if (BoundaryOffset != kAmdS3TableBoundaryOffset) {
    return FALSE;
  }
  const volatile UINT8 *Table = reinterpret_cast<const volatile UINT8 *>(Header);
  return *reinterpret_cast<const volatile UINT32 *>(Table + BoundaryOffset) == kAmdS3TableBoundaryMark ? TRUE
                                                                                                       : FALSE;
}

// The end mark goes at NextOffset: behind the header and in front of the boundary mark.
static BOOLEAN TableNextOffsetInside() {
  UINT64 NextOffset = AttachedTableHeader()->NextOffset;
  return NextOffset >= sizeof(AmdS3LibTableHeader) && NextOffset <= kAmdS3TableBoundaryOffset - kAmdS3TableEndMarkSize
             ? TRUE
             : FALSE;
}

UINT32 AmdS3TableCheck() {
  if (!TableSignaturePresent()) {
    HaltWithCode(kCheckpointTableSignature);
    if (!TableSignaturePresent()) {
      LogMessage(AmdS3LogLevel, "AmdS3Lib table Signature check fail\n");
      return kAmdS3TableCheckFailed;
    }
  }
  if (!TableBoundaryMarkPresent()) {
    HaltWithCode(kCheckpointTableBoundary);
    if (!TableBoundaryMarkPresent()) {
      LogMessage(AmdS3LogLevel, "AmdS3Lib table boundary check fail\n");
      return kAmdS3TableCheckFailed;
    }
  }
  if (!TableNextOffsetInside()) {
    LogMessage(AmdS3LogLevel, "AmdS3Lib table NextOffset check fail\n");
    return kAmdS3TableCheckFailed;
  }
  return 0;
}

VOID EFIAPI AmdS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context) {
  (VOID)Context;
  if (Event != NULL) {
    // Acts once, at the first signal of the ready-to-boot group.
    (VOID)mBootServices->CloseEvent(Event);
    if (mCloseTableEvent == Event) {
      mCloseTableEvent = NULL;
    }
  }
  LogMessage(AmdS3LogLevel, "AmdS3SaveCloseTableCallBack\n");

  if (mAmdS3LibPrivateData == NULL || mAmdS3LibPrivateData->TableAddress == 0) {
    LogMessage(AmdS3LogLevel, "mAmdS3LibPrivateData is NULL\n");
    return;
  }
  if (AmdS3TableCheck() != 0) {
    return;
  }

  // The check has found NextOffset between the header and the boundary mark.
  UINT8 *Table = reinterpret_cast<UINT8 *>(mAmdS3LibPrivateData->TableAddress);
  UINT64 NextOffset = reinterpret_cast<AmdS3LibTableHeader *>(Table)->NextOffset;
  UINT16 EndMark = kAmdS3TableEndMark;
  CopyBytes(Table + NextOffset, &EndMark, sizeof EndMark);

  UINT64 CommBuffer = GetTokenPcd()->Get64(AmdS3CommBufferSetting);
  if (CommBuffer == 0) {
    HaltWithCode(kCheckpointNoCommBuffer);
    return;
  }
  AmdS3CloseTableMessage *Message = reinterpret_cast<AmdS3CloseTableMessage *>(CommBuffer);
  ZeroBytes(Message, sizeof *Message);
  CopyBytes(&Message->HeaderGuid, &AmdS3SmmHandlerGuid, sizeof Message->HeaderGuid);
  Message->MessageLength = kAmdS3CloseTableMessageLength;
  Message->RequestCode = kAmdS3CloseTableRequest;
  Message->PrivateDataAddress = reinterpret_cast<UINTN>(mAmdS3LibPrivateData);

  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL,
                                                    reinterpret_cast<VOID **>(&Communication));
  if (Status != EFI_SUCCESS) {
    HaltWithCode(kCheckpointNoSmmCommunication);
  }
  if (Communication == NULL) {
    LogMessage(AmdS3LogLevel, "AmdS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }

  // The handler has taken its copy when Communicate returns; nothing that comes back is used.
  UINTN MessageSize = sizeof *Message;
  (VOID)Communication->Communicate(Communication, Message, &MessageSize);
  mAmdS3LibPrivateData->TableClosed = 1;
  (VOID)mBootServices->FreePool(reinterpret_cast<VOID *>(mAmdS3LibPrivateData->TableAddress));
  // Neither the record nor the setting may name freed pool: an image starting later would
  // adopt it as its table.
  mAmdS3LibPrivateData->TableAddress = 0;
  TOKEN_PCD_PROTOCOL *TokenPcd = GetTokenPcd();
  if (TokenPcd != NULL) {
    (VOID)TokenPcd->Set64(AmdS3TableSetting, 0);
  }
}

}  // extern "C"
