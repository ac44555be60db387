// Image entry: capture the service tables, run the library initialisers, then the driver entry;
// when the driver entry fails, the finalisers undo the libraries' work.
#include "Library/ImageChain.h"
#include "Library/FirmwareServices.h"

extern "C" {

EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

VOID RunInitialisers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  mBootServices = SystemTable->BootServices;
  mSystemTable = SystemTable;

  // Whatever a library reports, the driver entry runs next.
  (VOID)BootScriptRecorderInit(ImageHandle, SystemTable);
  (VOID)AmdS3SaveInit(ImageHandle, SystemTable);
}

VOID RunFinalisers() {
  AmdS3SaveFini();
  BootScriptRecorderFini();
}

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunInitialisers(ImageHandle, SystemTable);
  EFI_STATUS Status = PlatformPciDriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunFinalisers();
  }
  return Status;
}

}  // extern "C"
