// Entry reservation and PCI configuration write records. Before the lock the table grows
// as needed and has no terminator; after it only the SMM copy accepts entries, each one
// built in SMRAM, closed by a terminator at once and copied into the vault from SMRAM.
#include "BootScriptRecorder.h"

#include "Library/FirmwareServices.h"
#include "VaultClient.h"

extern "C" {

static UINT8 *TableBytes(const BootScriptPrivateData *Record) {
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Record->TableAddress));
}

static UINT64 AreaBytes(UINT64 Pages) { return Pages * EFI_PAGE_SIZE; }

BOOLEAN ScriptRecordBoundsHold(const BootScriptPrivateData *Record) {
  // The record may come from another image through a setting: every field that bounds an
  // access into the table is checked against what any table this recorder made satisfies.
  if (Record->TableAddress == 0 || (Record->TableAddress & (EFI_PAGE_SIZE - 1)) != 0) {
    return FALSE;
  }
  if (Record->PageCount < BOOT_SCRIPT_NEW_TABLE_PAGES || Record->PageCount > BOOT_SCRIPT_MAX_PAGE_COUNT) {
    return FALSE;
  }
  UINT64 Area = AreaBytes(Record->PageCount);
  if (Record->TableAddress > BOOT_SCRIPT_MAX_ADDRESS + 1 - Area) {
    return FALSE;
  }
  if (Record->UsedLength < sizeof(BootScriptTableHeader) ||
      static_cast<UINT64>(Record->UsedLength) + sizeof(BootScriptTerminator) > Area) {
    return FALSE;
  }
  // The boot-time length is set at the runtime hand-off and bounds the restore after it.
  if ((Record->RuntimeEntered || Record->RestorePending) &&
      (Record->BootTimeLength < sizeof(BootScriptTableHeader) + sizeof(BootScriptTerminator) ||
       Record->BootTimeLength > Area)) {
    return FALSE;
  }
  return TRUE;
}

// The SMM copy of the image after the SMM lock: every byte it writes into the table or
// sends to the vault is built in SMM pool first, so memory outside SMRAM is only written,
// never read back.
static BOOLEAN RecordsThroughSmram(const BootScriptPrivateData *Record) {
  return mSmmSystemTable != NULL && Record != NULL && Record == mSmmScriptData && mSmmLockedArea.Captured;
}

BOOLEAN LockedAreaHolds(const BootScriptPrivateData *Record) {
  // The area captured at the SMM lock came from AllocatePages before the lock, so it lies
  // outside SMRAM; a record naming any other area was changed through memory SMM does not own.
  return mSmmLockedArea.Captured && mSmmLockedArea.TableAddress != 0 &&
         Record->TableAddress == mSmmLockedArea.TableAddress && Record->PageCount == mSmmLockedArea.PageCount;
}

static VOID *SmramBlock(UINTN Length) {
  VOID *Pool = NULL;
  if (EFI_ERROR(mSmmSystemTable->SmmAllocatePool(EfiRuntimeServicesData, Length, &Pool))) {
    return NULL;
  }
  return Pool;
}

// Puts the boot-time script back through an SMRAM copy: the vault and the table both get
// the bytes the vault handed to SMM, whatever reserved memory holds meanwhile.
static BOOLEAN PutBootTimeScriptBack(BootScriptPrivateData *Record) {
  UINTN Length = Record->BootTimeLength;
  UINT8 *Copy = static_cast<UINT8 *>(SmramBlock(Length));
  if (Copy == NULL) {
    return FALSE;
  }
  EFI_STATUS Status = VaultRestore(&BootTimeScriptVaultId, Copy, &Length);
  if (EFI_ERROR(Status) || Length != Record->BootTimeLength) {
    (VOID)mSmmSystemTable->SmmFreePool(Copy);
    return FALSE;
  }
  CopyBytes(TableBytes(Record), Copy, Length);
  (VOID)VaultUpdate(0, Copy, Length);
  (VOID)mSmmSystemTable->SmmFreePool(Copy);
  Record->RestorePending = FALSE;
  // The next entry takes the place of the boot-time terminator.
  Record->UsedLength = Record->BootTimeLength - sizeof(BootScriptTerminator);
  return TRUE;
}

// The entry, its terminator and the new ScriptLength, as SMM builds them in SMRAM.
struct LockedEntryStage {
  UINT8 Bytes[sizeof(PciConfigWriteRecord) + sizeof(UINT64) + sizeof(BootScriptTerminator)];
  UINT32 ScriptLength;
} PACKED;

static EFI_STATUS RecordInSmram(BootScriptPrivateData *Record, UINT32 Width, UINT64 Address, const VOID *Buffer,
                                UINT8 DataLength, UINT8 EntryLength) {
  if (!Record->Locked || !Record->IsSmmCopy || !ScriptRecordBoundsHold(Record) || !LockedAreaHolds(Record)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Record->RestorePending && !PutBootTimeScriptBack(Record)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The table is neither moved nor grown after the lock.
  UINT64 Needed = static_cast<UINT64>(Record->UsedLength) + EntryLength + sizeof(BootScriptTerminator);
  if (Needed > AreaBytes(Record->PageCount)) {
    return EFI_OUT_OF_RESOURCES;
  }
  LockedEntryStage *Stage = static_cast<LockedEntryStage *>(SmramBlock(sizeof(LockedEntryStage)));
  if (Stage == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  PciConfigWriteRecord Head;
  Head.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  Head.Length = EntryLength;
  Head.Width = Width;
  Head.Count = 1;
  Head.Address = Address;
  CopyBytes(Stage->Bytes, &Head, sizeof Head);
  CopyBytes(Stage->Bytes + sizeof Head, Buffer, DataLength);
  BootScriptTerminator Terminator = {EFI_BOOT_SCRIPT_TERMINATE_OPCODE, sizeof(BootScriptTerminator)};
  CopyBytes(Stage->Bytes + EntryLength, &Terminator, sizeof Terminator);
  UINT32 Offset = Record->UsedLength;
  UINT32 Staged = static_cast<UINT32>(EntryLength + sizeof(BootScriptTerminator));
  Stage->ScriptLength = Offset + Staged;

  UINT8 *Table = TableBytes(Record);
  CopyBytes(Table + Offset, Stage->Bytes, Staged);
  CopyBytes(Table + OFFSET_OF(BootScriptTableHeader, ScriptLength), &Stage->ScriptLength, sizeof(UINT32));
  Record->UsedLength += EntryLength;
  // The entry with the terminator behind it, then the header's ScriptLength.
  (VOID)VaultUpdate(Offset, Stage->Bytes, Staged);
  (VOID)VaultUpdate(OFFSET_OF(BootScriptTableHeader, ScriptLength), &Stage->ScriptLength, sizeof(UINT32));
  (VOID)mSmmSystemTable->SmmFreePool(Stage);
  return EFI_SUCCESS;
}

EFI_STATUS RecordPciConfigWrite(UINT32 Width, UINT64 Address, const VOID *Buffer) {
  if (Width == EfiBootScriptWidthFifoUint64 || Width == EfiBootScriptWidthFillUint64) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 DataLength = static_cast<UINT8>(1u << (Width & 3));
  UINT8 EntryLength = static_cast<UINT8>(sizeof(PciConfigWriteRecord) + DataLength);
  BootScriptPrivateData *Active = mActiveScriptData;
  if (RecordsThroughSmram(Active)) {
    return RecordInSmram(Active, Width, Address, Buffer, DataLength, EntryLength);
  }
  VOID *Entry = ReserveScriptEntry(EntryLength);
  if (Entry == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  PciConfigWriteRecord *Record = static_cast<PciConfigWriteRecord *>(Entry);
  Record->OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  Record->Length = EntryLength;
  Record->Width = Width;
  Record->Count = 1;
  Record->Address = Address;
  CopyBytes(static_cast<UINT8 *>(Entry) + sizeof(PciConfigWriteRecord), Buffer, DataLength);
  return EFI_SUCCESS;
}

VOID *ReserveScriptEntry(UINT8 EntryLength) {
  BootScriptPrivateData *Record = mActiveScriptData;
  if (Record == NULL) {
    return NULL;
  }
  // After the SMM lock an SMM copy never asks boot services for pages.
  if (Record == mSmmScriptData && mSmmLockedArea.Captured) {
    return NULL;
  }
  if (!Record->Locked) {
    return ReserveBootTimeEntry(EntryLength);
  }
  // After the lock only the SMM copy adds entries, and only through SMRAM (RecordInSmram).
  return NULL;
}

VOID *ReserveBootTimeEntry(UINT8 EntryLength) {
  BootScriptPrivateData *Record = mActiveScriptData;
  if (Record == NULL) {
    return NULL;
  }
  if (Record->TableAddress == 0) {
    EFI_PHYSICAL_ADDRESS Area = BOOT_SCRIPT_MAX_ADDRESS;
    EFI_STATUS Status =
        mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, BOOT_SCRIPT_NEW_TABLE_PAGES, &Area);
    if (EFI_ERROR(Status)) {
      return NULL;
    }
    // The reserved bytes of the header keep what the pages held.
    BootScriptTableHeader *Header = reinterpret_cast<BootScriptTableHeader *>(static_cast<UINTN>(Area));
    Header->OpCode = EFI_BOOT_SCRIPT_TABLE_OPCODE;
    Header->Length = sizeof(BootScriptTableHeader);
    Header->Version = BOOT_SCRIPT_TABLE_VERSION;
    Header->ScriptLength = 0;
    Record->UsedLength = sizeof(BootScriptTableHeader);
    Record->TableAddress = Area;
    Record->PageCount = BOOT_SCRIPT_NEW_TABLE_PAGES;
  } else if (!ScriptRecordBoundsHold(Record)) {
    // Refused like a failed allocation: nothing is written or copied through the record.
    return NULL;
  }

  // Two whole pages stay free behind the place of the terminator.
  UINT64 Needed = static_cast<UINT64>(Record->UsedLength) + EntryLength + sizeof(BootScriptTerminator);
  if (AreaBytes(Record->PageCount - BOOT_SCRIPT_SPARE_PAGES) < Needed) {
    // A larger area could not be described by the 16-bit PageCount: refused like a failed allocation.
    if (Record->PageCount > BOOT_SCRIPT_MAX_PAGE_COUNT - BOOT_SCRIPT_GROWTH_PAGES) {
      return NULL;
    }
    UINT16 NewPageCount = static_cast<UINT16>(Record->PageCount + BOOT_SCRIPT_GROWTH_PAGES);
    EFI_PHYSICAL_ADDRESS Area = BOOT_SCRIPT_MAX_ADDRESS;
    EFI_STATUS Status = mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, NewPageCount, &Area);
    if (EFI_ERROR(Status)) {
      return NULL;
    }
    CopyBytes(reinterpret_cast<VOID *>(static_cast<UINTN>(Area)), TableBytes(Record), Record->UsedLength);
    (VOID)mBootServices->FreePages(Record->TableAddress, Record->PageCount);
    Record->TableAddress = Area;
    Record->PageCount = NewPageCount;
  }

  UINT8 *Entry = TableBytes(Record) + Record->UsedLength;
  Record->UsedLength += EntryLength;
  return Entry;
}

VOID WriteTerminator() {
  BootScriptPrivateData *Record = mActiveScriptData;
  if (Record == NULL || !ScriptRecordBoundsHold(Record)) {
    return;
  }
  BootScriptTerminator *Terminator = reinterpret_cast<BootScriptTerminator *>(TableBytes(Record) + Record->UsedLength);
  Terminator->OpCode = EFI_BOOT_SCRIPT_TERMINATE_OPCODE;
  Terminator->Length = sizeof(BootScriptTerminator);
  BootScriptTableHeader *Header = reinterpret_cast<BootScriptTableHeader *>(TableBytes(Record));
  Header->ScriptLength = Record->UsedLength + static_cast<UINT32>(sizeof(BootScriptTerminator));
}

}  // extern "C"
