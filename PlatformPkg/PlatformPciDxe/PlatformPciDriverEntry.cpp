// Driver entry: publish EFI_PCI_PLATFORM_PROTOCOL unless another image already did.
#include "PlatformPciDxe.h"
#include "Library/FirmwareServices.h"
#include "Library/ImageChain.h"
#include "Protocol/PlatformPciNull.h"

extern "C" {

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *mRootBridgeIo;
PlatformSetupData mPlatformSetup;
EFI_HANDLE mNullProtocolHandle;

extern PLATFORM_PCI_NULL_PROTOCOL mPlatformPciNullProtocol;

static VOID ReadPlatformSetup() {
  UINTN Size = sizeof mPlatformSetup;
  EFI_STATUS Status = mRuntimeServices->GetVariable(kAmdPlatformSetupVariableName, &gAmdPlatformSetupVariableGuid,
                                                    NULL, &Size, &mPlatformSetup);
  if (EFI_ERROR(Status)) {
    ZeroBytes(&mPlatformSetup, sizeof mPlatformSetup);
    mPlatformSetup.SetupOption1 = 1;
  }
}

EFI_STATUS PlatformPciDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;

  VOID *Existing = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiPciPlatformProtocolGuid, NULL, &Existing);
  if (!EFI_ERROR(Status)) {
    return Status;
  }

  mRootBridgeIo = NULL;
  Status = mBootServices->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, NULL,
                                         reinterpret_cast<VOID **>(&mRootBridgeIo));
  if (EFI_ERROR(Status)) {
    return Status;
  }

  ReadPlatformSetup();
  InitializeOptionRomList();

  if (mPlatformSetup.SetupOption2 != 0 && mPlatformSetup.SetupOption0 == 0) {
    EFI_HANDLE MarkerHandle = ImageHandle;
    (VOID)mBootServices->InstallProtocolInterface(&MarkerHandle, &gSetupMarkerProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  NULL);
  }

  (VOID)ScanOptionRomFiles();

  EFI_PCI_PLATFORM_PROTOCOL *Instance = NULL;
  Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof *Instance, reinterpret_cast<VOID **>(&Instance));
  if (EFI_ERROR(Status) || Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroBytes(Instance, sizeof *Instance);
  Instance->PlatformNotify = PlatformNotify;
  Instance->PlatformPrepController = PlatformPrepController;
  Instance->GetPlatformPolicy = GetPlatformPolicy;
  Instance->GetPciRom = GetPciRom;

  EFI_HANDLE PlatformHandle = NULL;
  Status = mBootServices->InstallProtocolInterface(&PlatformHandle, &gEfiPciPlatformProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, Instance);
  if (EFI_ERROR(Status)) {
    (VOID)mBootServices->FreePool(Instance);
  }

  // Installed whatever became of the platform protocol; its own status does not matter.
  (VOID)mBootServices->InstallProtocolInterface(&mNullProtocolHandle, &gPlatformPciNullProtocolGuid,
                                                EFI_NATIVE_INTERFACE, &mPlatformPciNullProtocol);
  return Status;
}

}  // extern "C"
