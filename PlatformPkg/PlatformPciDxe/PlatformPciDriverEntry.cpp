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

// What the entry has installed so far, so that a failing entry can take it back.
struct PublishedProtocols {
  EFI_HANDLE MarkerHandle;
  BOOLEAN NullInstalled;
};

// A failing entry gets its image unloaded: nothing it installed may stay behind, least of all
// the null protocol, which lies in the image. The platform protocol is never installed when
// the entry fails: its failed installation is the failure.
static VOID WithdrawPublishedProtocols(PublishedProtocols *Published) {
  if (Published->NullInstalled) {
    (VOID)mBootServices->UninstallProtocolInterface(mNullProtocolHandle, &gPlatformPciNullProtocolGuid,
                                                    &mPlatformPciNullProtocol);
    // The handle was created for the null protocol alone and is gone with it.
    mNullProtocolHandle = NULL;
  }
  if (Published->MarkerHandle != NULL) {
    (VOID)mBootServices->UninstallProtocolInterface(Published->MarkerHandle, &gSetupMarkerProtocolGuid, NULL);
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

  PublishedProtocols Published = {NULL, FALSE};
  if (mPlatformSetup.SetupOption2 != 0 && mPlatformSetup.SetupOption0 == 0) {
    EFI_HANDLE MarkerHandle = ImageHandle;
    // Its status changes nothing; it only says whether there is a marker to take back.
    if (!EFI_ERROR(mBootServices->InstallProtocolInterface(&MarkerHandle, &gSetupMarkerProtocolGuid,
                                                           EFI_NATIVE_INTERFACE, NULL))) {
      Published.MarkerHandle = MarkerHandle;
    }
  }

  (VOID)ScanOptionRomFiles();

  EFI_PCI_PLATFORM_PROTOCOL *Instance = NULL;
  Status = mBootServices->AllocatePool(EfiBootServicesData, sizeof *Instance, reinterpret_cast<VOID **>(&Instance));
  if (EFI_ERROR(Status) || Instance == NULL) {
    WithdrawPublishedProtocols(&Published);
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
  if (!EFI_ERROR(mBootServices->InstallProtocolInterface(&mNullProtocolHandle, &gPlatformPciNullProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &mPlatformPciNullProtocol))) {
    Published.NullInstalled = TRUE;
  }
  if (EFI_ERROR(Status)) {
    WithdrawPublishedProtocols(&Published);
  }
  return Status;
}

}  // extern "C"
