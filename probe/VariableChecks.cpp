// A non-volatile variable of the probe's own, written, read back short and whole, then deleted.
#include "Probe.h"

extern "C" {

// Takes one variable through its whole life: stored, read with too little room, read in full and
// deleted, with a lookup of an unused name before the delete. The order matters, because the reads
// need what the first step stored; if that step fails, the group ends there. Since the variable is
// non-volatile, it would outlast the run without the delete.
static constexpr EFI_GUID kProbeVendor = {
    0x3E7D9A14, 0x62C5, 0x4B0F, {0x8E, 0x27, 0xD1, 0x4C, 0x9B, 0x05, 0x6A, 0xF3}};
static const CHAR16 kProbeVariableName[] = u"QemuProbeVariable";
static const CHAR16 kAbsentVariableName[] = u"QemuProbeAbsent";
// The size of the driver's setup variable.
static constexpr UINTN kVariableSize = 34;
// The full read must report exactly these bits, and the delete passes the same ones as the write
// did.
static constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

VOID RunVariableChecks() {
  UINT8 Written[kVariableSize];
  ProbeFill(Written, sizeof Written, 0xC3);
  EFI_STATUS Status =
      mProbeRuntimeServices->SetVariable(kProbeVariableName, &kProbeVendor, kAttributes, sizeof Written, Written);
  PROBE_LINE Set = {};
  ProbeCheck("RuntimeServices.SetVariable", Status == EFI_SUCCESS, Set.Status(Status));
  if (Status != EFI_SUCCESS) {
    return;
  }

  // One byte of room for 34 bytes of data. The marker 0xEE differs from 0xC3, the first byte
  // stored, so even a partial copy would show.
  UINT8 Small[1] = {0xEE};
  UINTN SmallSize = sizeof Small;
  UINT32 SmallAttributes = 0;
  Status = mProbeRuntimeServices->GetVariable(kProbeVariableName, &kProbeVendor, &SmallAttributes, &SmallSize, Small);
  PROBE_LINE Short = {};
  Short.Status(Status).Str(", size reported ").Dec(SmallSize);
  ProbeCheck("RuntimeServices.GetVariable.BufferTooSmall",
             Status == EFI_BUFFER_TOO_SMALL && SmallSize == kVariableSize && Small[0] == 0xEE, Short);

  // Larger than the variable on purpose: ReadSize goes in as 64 and must come back as 34.
  UINT8 Read[64] = {};
  UINTN ReadSize = sizeof Read;
  UINT32 Attributes = 0;
  Status = mProbeRuntimeServices->GetVariable(kProbeVariableName, &kProbeVendor, &Attributes, &ReadSize, Read);
  PROBE_LINE Whole = {};
  Whole.Status(Status).Str(", size ").Dec(ReadSize).Str(", attributes ").Hex(Attributes);
  bool Same = Status == EFI_SUCCESS && ReadSize == kVariableSize && Attributes == kAttributes &&
              ProbeBytesEqual(Read, Written, kVariableSize);
  ProbeCheck("RuntimeServices.GetVariable", Same, Whole);

  // The size is both input and output, so this call gets a fresh one instead of the 34 left in
  // ReadSize.
  UINTN AbsentSize = sizeof Read;
  Status = mProbeRuntimeServices->GetVariable(kAbsentVariableName, &kProbeVendor, NULL, &AbsentSize, Read);
  PROBE_LINE Absent = {};
  ProbeCheck("RuntimeServices.GetVariable.NotFound", Status == EFI_NOT_FOUND, Absent.Status(Status));

  // Size zero deletes the variable.
  Status = mProbeRuntimeServices->SetVariable(kProbeVariableName, &kProbeVendor, kAttributes, 0, NULL);
  UINTN GoneSize = sizeof Read;
  // A second lookup confirms the delete, since a success status alone would not prove that the
  // variable is gone.
  EFI_STATUS Gone = mProbeRuntimeServices->GetVariable(kProbeVariableName, &kProbeVendor, NULL, &GoneSize, Read);
  PROBE_LINE Delete = {};
  Delete.Status(Status).Str(", then GetVariable ").Status(Gone);
  ProbeCheck("RuntimeServices.SetVariable.Delete", Status == EFI_SUCCESS && Gone == EFI_NOT_FOUND, Delete);
}

}  // extern "C"
