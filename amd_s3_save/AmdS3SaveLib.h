// The AMD S3 save library of this image: its globals, initialiser, finaliser and notify
// functions. The chain places AmdS3SaveInit last among the initialisers.
#pragma once
#include "AmdS3SaveFormats.h"
#include "Uefi/Uefi.h"

// Checkpoint codes of the library.
inline constexpr UINT32 kCheckpointTableSignature = 0xA0706;
inline constexpr UINT32 kCheckpointTableBoundary = 0xA0711;
inline constexpr UINT32 kCheckpointNoCommBuffer = 0xA0826;
inline constexpr UINT32 kCheckpointNoSmmCommunication = 0xA0840;
inline constexpr UINT32 kCheckpointMmioConfigDisabled = 0xA0876;
inline constexpr UINT32 kCheckpointRecordAllocation = 0xA0882;
inline constexpr UINT32 kCheckpointBootScriptLockEvent = 0xA0905;
inline constexpr UINT32 kCheckpointCloseTableEvent = 0xA0922;
inline constexpr UINT32 kCheckpointCloseBootScriptLock = 0xA0970;
inline constexpr UINT32 kCheckpointCloseCloseTable = 0xA0975;

// The processor's MMIO configuration base address register; bit 0 enables the window.
inline constexpr UINT32 kMsrMmioConfigBase = 0xC0010058;
inline constexpr UINT64 kMmioConfigEnable = 1;

extern "C" {
extern AmdS3LibPrivateData *mAmdS3LibPrivateData;
extern EFI_EVENT mBootScriptLockEvent;
extern EFI_EVENT mCloseTableEvent;
// Set when OnBootScriptLock closed its own event, so that nobody closes it again.
extern BOOLEAN mBootScriptLockEventClosed;

EFI_STATUS AmdS3SaveInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID AmdS3SaveFini();
VOID EFIAPI OnBootScriptLock(EFI_EVENT Event, VOID *Context);
VOID EFIAPI AmdS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context);
UINT32 AmdS3TableCheck();
}
