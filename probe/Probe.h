// The probe: an EFI application that calls, one by one, the firmware services and protocol
// members the driver calls, through our own declarations, and reports each result as one line
// on the debug console.
#pragma once
#include "Uefi/Uefi.h"

extern "C" {

extern EFI_HANDLE mProbeImage;
extern EFI_SYSTEM_TABLE *mProbeSystemTable;
extern EFI_BOOT_SERVICES *mProbeBootServices;
extern EFI_RUNTIME_SERVICES *mProbeRuntimeServices;

// One output line, built in place; text beyond its capacity is dropped.
struct PROBE_LINE {
  CHAR8 Text[320];
  UINTN Length;

  PROBE_LINE &Str(const CHAR8 *Text);
  PROBE_LINE &Char(CHAR8 Character);
  PROBE_LINE &Hex(UINT64 Value);
  PROBE_LINE &Dec(UINT64 Value);
  PROBE_LINE &Hex2(UINT8 Value);  // exactly two digits
  PROBE_LINE &Status(EFI_STATUS Status);
  PROBE_LINE &Guid(const EFI_GUID &Guid);
  PROBE_LINE &Wide(const CHAR16 *Text, UINTN MaxCharacters);
};

// "ok NAME [detail]" when Passed, else "fail NAME detail".
VOID ProbeCheck(const CHAR8 *Name, bool Passed, const PROBE_LINE &Detail);
VOID ProbeOk(const CHAR8 *Name, const PROBE_LINE &Detail);
VOID ProbeFail(const CHAR8 *Name, const PROBE_LINE &Detail);
// "skip NAME reason": the firmware does not provide the subject of the check.
VOID ProbeSkip(const CHAR8 *Name, const CHAR8 *Reason);
// "# text": context for a reader, not a result.
VOID ProbeNote(const PROBE_LINE &Text);
// Writes the closing line with the counts and leaves QEMU; returns only if neither the
// exit device nor the reset service stopped the machine.
VOID ProbeFinish();

bool ProbeGuidEqual(const EFI_GUID &First, const EFI_GUID &Second);
bool ProbeBytesEqual(const VOID *First, const VOID *Second, UINTN Length);
VOID ProbeFill(VOID *Buffer, UINTN Length, UINT8 Seed);

// The current TPL, read by raising to the top level and restoring at once.
EFI_TPL ProbeCurrentTpl();

// Configuration space through the CF8/CFC mechanism, with the x86 seam alone: the reference
// against which the protocol reads are compared.
UINT32 ProbeCf8Read32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);

// The groups, in the order ProbeEntry runs them.
VOID RunX86Checks();
VOID RunTableChecks();
VOID RunMemoryChecks();
VOID RunEventChecks();
VOID RunHandleChecks();
VOID RunVariableChecks();
VOID RunVolumeChecks();
VOID RunPciChecks();
VOID RunSmmChecks();
VOID RunPcdChecks();

EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
