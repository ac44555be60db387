// Vault requests: one VaultRequest per call. Outside SMM it is built in the platform's
// communication region (or, without one, in the caller's stack frame) and sent with one
// Communicate. The copy of the image that runs in SMM uses SMM services only: the request is
// built in SMM pool and handed to the vault's root handler through SmiManage.
#include "VaultClient.h"

#include "Guid/SmmCommRegionTable.h"
#include "Library/FirmwareServices.h"
#include "BootScriptFormat.h"
#include "BootScriptRecorder.h"

extern "C" {

EFI_SMM_COMMUNICATION_PROTOCOL *mSmmCommunication;
VOID *mSmmCommBuffer;

EFI_SMM_COMMUNICATION_PROTOCOL *GetSmmCommunication() {
  if (mSmmCommunication != NULL) {
    return mSmmCommunication;
  }
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL,
                                                    reinterpret_cast<VOID **>(&mSmmCommunication));
  if (EFI_ERROR(Status)) {
    mSmmCommunication = NULL;
  }
  return mSmmCommunication;
}

VOID *GetSmmCommBuffer() {
  if (mSmmCommBuffer != NULL) {
    return mSmmCommBuffer;
  }
  VOID *Table = NULL;
  if (EFI_ERROR(FindConfigurationTable(&gSmmCommRegionTableGuid, &Table))) {
    mSmmCommBuffer = NULL;
    return NULL;
  }
  const SMM_COMM_REGION_TABLE_HEADER *Header = static_cast<const SMM_COMM_REGION_TABLE_HEADER *>(Table);
  const UINT8 *Descriptor = static_cast<const UINT8 *>(Table) + sizeof(SMM_COMM_REGION_TABLE_HEADER);
  VOID *Found = NULL;
  for (UINT32 Index = 0; Index < Header->DescriptorCount; Index++) {
    const EFI_MEMORY_DESCRIPTOR *Memory = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Descriptor);
    // The largest request, VaultUpdate, must fit; the product is taken modulo 2^64.
    UINT64 Bytes = Memory->NumberOfPages * EFI_PAGE_SIZE;
    if (Memory->Type == EfiConventionalMemory && Bytes >= VaultUpdateCommunicateSize) {
      Found = reinterpret_cast<VOID *>(static_cast<UINTN>(Memory->PhysicalStart));
      break;
    }
    Descriptor += Header->DescriptorSize;
  }
  mSmmCommBuffer = Found;
  return mSmmCommBuffer;
}

// Set only in the copy that runs in SMM: its requests never leave SMRAM.
static BOOLEAN SendsThroughSmm() { return mSmmSystemTable != NULL; }

static BOOLEAN VaultReachable() { return SendsThroughSmm() || GetSmmCommunication() != NULL; }

// In SMM a block of SMM pool; otherwise the region buffer when there is one, else the
// caller's own stack buffer. NULL when SMM pool is exhausted.
static VaultRequest *AcquireMessage(VaultRequest *StackMessage) {
  if (SendsThroughSmm()) {
    VOID *Pool = NULL;
    if (EFI_ERROR(mSmmSystemTable->SmmAllocatePool(EfiRuntimeServicesData, sizeof(VaultRequest), &Pool))) {
      return NULL;
    }
    return static_cast<VaultRequest *>(Pool);
  }
  VOID *Region = GetSmmCommBuffer();
  return Region != NULL ? static_cast<VaultRequest *>(Region) : StackMessage;
}

static VOID ReleaseMessage(VaultRequest *Message) {
  if (SendsThroughSmm()) {
    (VOID)mSmmSystemTable->SmmFreePool(Message);
  }
}

static VOID FillHead(VaultRequest *Message, UINT32 Command, UINT32 BlockLength, const EFI_GUID *VaultId) {
  Message->HeaderGuid = VaultHandlerGuid;
  Message->MessageLength = BlockLength;
  Message->Block.Head.ReturnStatus = VAULT_STATUS_NOT_ANSWERED;
  Message->Block.Head.Command = Command;
  Message->Block.Head.BlockLength = BlockLength;
  Message->Block.Head.VaultId = *VaultId;
}

// Neither the status of Communicate (or SmiManage) nor the size it leaves tells the
// request's outcome: the handler's answer is in the message.
static EFI_STATUS Send(VaultRequest *Message, UINTN CommunicateSize) {
  if (SendsThroughSmm()) {
    UINTN DataSize = CommunicateSize - SMM_COMMUNICATE_HEADER_SIZE;
    (VOID)mSmmSystemTable->SmiManage(&VaultHandlerGuid, NULL, &Message->Block, &DataSize);
    return Message->Block.Head.ReturnStatus;
  }
  UINTN Size = CommunicateSize;
  (VOID)mSmmCommunication->Communicate(mSmmCommunication, Message, &Size);
  return Message->Block.Head.ReturnStatus;
}

static UINT64 AddressOf(const VOID *Buffer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Buffer)); }

EFI_STATUS VaultSave(const EFI_GUID *VaultId, const VOID *Buffer, UINTN Length) {
  if (VaultId == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!VaultReachable()) {
    return EFI_NOT_STARTED;
  }
  VaultRequest StackMessage;
  VaultRequest *Message = AcquireMessage(&StackMessage);
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillHead(Message, VaultSaveCommand, sizeof(VaultSaveBlock), VaultId);
  Message->Block.Save.Buffer = AddressOf(Buffer);
  Message->Block.Save.Length = Length;
  EFI_STATUS Status = Send(Message, VaultSaveCommunicateSize);
  ReleaseMessage(Message);
  return Status;
}

EFI_STATUS VaultUpdate(UINTN Offset, const VOID *Buffer, UINTN Length) {
  if (Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!VaultReachable()) {
    return EFI_NOT_STARTED;
  }
  VaultRequest StackMessage;
  VaultRequest *Message = AcquireMessage(&StackMessage);
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillHead(Message, VaultUpdateCommand, sizeof(VaultUpdateBlock), &ScriptDataVaultId);
  Message->Block.Update.Offset = Offset;
  Message->Block.Update.Buffer = AddressOf(Buffer);
  Message->Block.Update.Length = Length;
  EFI_STATUS Status = Send(Message, VaultUpdateCommunicateSize);
  ReleaseMessage(Message);
  return Status;
}

EFI_STATUS VaultRestore(const EFI_GUID *VaultId, VOID *Buffer, UINTN *Length) {
  // Both or neither: neither asks for a restore to the saved address.
  if (VaultId == NULL || (Buffer == NULL) != (Length == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!VaultReachable()) {
    return EFI_NOT_STARTED;
  }
  VaultRequest StackMessage;
  VaultRequest *Message = AcquireMessage(&StackMessage);
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillHead(Message, VaultRestoreCommand, sizeof(VaultRestoreBlock), VaultId);
  Message->Block.Restore.Buffer = AddressOf(Buffer);
  Message->Block.Restore.Length = Length != NULL ? *Length : 0;
  EFI_STATUS Status = Send(Message, VaultRestoreCommunicateSize);
  // The length comes back whatever the handler reported.
  if (Length != NULL) {
    *Length = Message->Block.Restore.Length;
  }
  ReleaseMessage(Message);
  return Status;
}

EFI_STATUS VaultSetAttributes(const EFI_GUID *VaultId) {
  if (VaultId == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!VaultReachable()) {
    return EFI_NOT_STARTED;
  }
  VaultRequest StackMessage;
  VaultRequest *Message = AcquireMessage(&StackMessage);
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillHead(Message, VaultSetAttributesCommand, sizeof(VaultSetAttributesBlock), VaultId);
  Message->Block.SetAttributes.Attributes = VaultAttributeRestoreInPlace;
  EFI_STATUS Status = Send(Message, VaultSetAttributesCommunicateSize);
  ReleaseMessage(Message);
  return Status;
}

}  // extern "C"
