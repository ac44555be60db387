// The S3 boot script recorder: its records, its operations and its lock-point callbacks.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/SmmSystemTable2.h"
#include "BootScriptFormat.h"

extern "C" {
// The record every operation works on: the DXE record from start-up, the SMM copy once
// OnSmmReadyToLock has switched. NULL when start-up could not find or create a record.
extern BootScriptPrivateData *mActiveScriptData;
extern BootScriptPrivateData *mSmmScriptData;  // NULL outside SMM

extern BOOLEAN mDxeScriptDataAllocated;
extern BOOLEAN mSmmScriptDataAllocated;
extern EFI_SMM_SYSTEM_TABLE2 *mSmmSystemTable;  // set only inside SMM

// The table area as the SMM copy held it at SMM ready-to-lock, kept by the SMM copy of the
// image (whose globals lie in SMRAM) and never taken again from memory outside SMRAM: after
// the lock SMM writes only into this area.
struct BootScriptLockedArea {
  UINT64 TableAddress;
  UINT16 PageCount;
  BOOLEAN Captured;
};
extern BootScriptLockedArea mSmmLockedArea;

extern EFI_EVENT mReadyToLockEvent;
extern VOID *mSmmExitBootRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

// Appends one PCI configuration write. EFI_INVALID_PARAMETER for Width 7 or 11,
// EFI_OUT_OF_RESOURCES when no room could be reserved.
EFI_STATUS RecordPciConfigWrite(UINT32 Width, UINT64 Address, const VOID *Buffer);
// The address at which the caller writes an entry of EntryLength bytes, or NULL.
VOID *ReserveScriptEntry(UINT8 EntryLength);
VOID *ReserveBootTimeEntry(UINT8 EntryLength);
VOID WriteTerminator();
// TRUE when the record names a table and its lengths lie within the table's area.
BOOLEAN ScriptRecordBoundsHold(const BootScriptPrivateData *Record);
// TRUE when the record names the table area the SMM copy captured at the SMM lock.
BOOLEAN LockedAreaHolds(const BootScriptPrivateData *Record);

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI OnSmmRuntimeEntry(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
VOID SaveBootTimeCopy();
}
