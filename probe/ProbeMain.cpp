// Entry of the probe application: capture the tables, run every group, close, leave QEMU.
#include "Probe.h"

#include "Library/FirmwareServices.h"

extern "C" {

// The driver's shared routines linked into the probe read the tables from these, as in the driver.
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mProbeImage = ImageHandle;
  mProbeSystemTable = SystemTable;
  mProbeBootServices = SystemTable->BootServices;
  mProbeRuntimeServices = SystemTable->RuntimeServices;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;

  // The firmware's own log may have left a line open.
  PROBE_LINE Begin = {};
  ProbeNote(Begin);
  PROBE_LINE Firmware = {};
  Firmware.Str("firmware ").Wide(SystemTable->FirmwareVendor, 40).Str(" revision ").Hex(SystemTable->FirmwareRevision);
  Firmware.Str(" uefi ").Hex(SystemTable->Hdr.Revision);
  ProbeNote(Firmware);

  RunX86Checks();
  RunTableChecks();
  RunMemoryChecks();
  RunEventChecks();
  RunHandleChecks();
  RunVariableChecks();
  RunVolumeChecks();
  RunPciChecks();
  RunSmmChecks();
  RunPcdChecks();

  ProbeFinish();
  return EFI_SUCCESS;
}

}  // extern "C"
