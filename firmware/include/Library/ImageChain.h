// The image's start-up and shutdown chain: the library initialisers run before the
// driver entry, and their finalisers, in reverse order, when the driver entry fails.
#pragma once
#include "Uefi/Uefi.h"

extern "C" {
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunInitialisers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunFinalisers();

// The libraries' places in the chain.
EFI_STATUS BootScriptRecorderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID BootScriptRecorderFini();
EFI_STATUS AmdS3SaveInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID AmdS3SaveFini();

// The driver module's own entry function.
EFI_STATUS PlatformPciDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
