// EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection on the DXE core file, which every firmware volume
// set of this kind carries, with the firmware allocating the buffer as the driver asks it to.
#include "Probe.h"

#include "Protocol/FirmwareVolume2.h"

extern "C" {

static constexpr EFI_GUID kDxeCoreFileGuid = {
    0xD6A2CB7F, 0x6A18, 0x4E2F, {0xB4, 0x3B, 0x99, 0x20, 0xA7, 0x33, 0x70, 0x0A}};
static constexpr EFI_GUID kAbsentFileGuid = {
    0x4F0E91C6, 0x3A5D, 0x47B2, {0x8C, 0x19, 0x60, 0xE2, 0x7B, 0xD4, 0x03, 0x5A}};

// Size is compared first, so a shorter buffer is never read past its end. The array includes its
// terminator: seven letters and the NUL are 8 CHAR16s, so only a section of exactly 16 bytes can
// match.
static bool IsDxeCoreName(const VOID *Buffer, UINTN Size) {
  static const CHAR16 Name[] = u"DxeCore";
  return Size == sizeof Name && ProbeBytesEqual(Buffer, Name, sizeof Name);
}

// The size test comes first because it makes the two byte reads valid. Only the MZ signature is
// looked at; the PE header behind it is not followed.
static bool IsPeImage(const VOID *Buffer, UINTN Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  return Size > 0x40 && Bytes[0] == 'M' && Bytes[1] == 'Z';
}

struct SECTION_CASE {
  const CHAR8 *Name;
  EFI_SECTION_TYPE Type;
  bool (*Matches)(const VOID *Buffer, UINTN Size);
};

static constexpr SECTION_CASE kSectionCases[] = {
    {"FirmwareVolume2.ReadSection.UserInterface", EFI_SECTION_USER_INTERFACE, IsDxeCoreName},
    {"FirmwareVolume2.ReadSection.Pe32", EFI_SECTION_PE32, IsPeImage},
};

// Asks every volume for the section and sorts the answers. EFI_NOT_FOUND is a normal answer, since
// the file need not be in each volume, but at least one must have it. With three volumes and the
// file in one, Found is 1 and Missing 2, which adds up to Count and passes. Any other error clears
// Passed and the loop goes on, so Detail covers all volumes.
static VOID CheckSection(const SECTION_CASE &Case, EFI_HANDLE *Handles, UINTN Count) {
  UINTN Found = 0;
  UINTN Missing = 0;
  PROBE_LINE Detail = {};
  bool Passed = true;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
    EFI_STATUS Status =
        mProbeBootServices->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume));
    if (Status != EFI_SUCCESS || Volume == NULL) {
      Passed = false;
      Detail.Str("HandleProtocol ").Status(Status).Str("; ");
      continue;
    }
    // A NULL Buffer on entry asks ReadSection to allocate from pool, which leaves this function to
    // free it. It must be reset for each volume, or the pointer freed in the last round would be
    // taken as a caller's buffer.
    VOID *Buffer = NULL;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    Status = Volume->ReadSection(Volume, &kDxeCoreFileGuid, Case.Type, 0, &Buffer, &Size, &Authentication);
    if (Status == EFI_NOT_FOUND) {
      Missing++;
      continue;
    }
    if (Status != EFI_SUCCESS || Buffer == NULL) {
      Passed = false;
      Detail.Str("volume ").Dec(Index).Char(' ').Status(Status).Str("; ");
      continue;
    }
    Found++;
    // The content must be judged, and the name printed, before FreePool ends the buffer's life.
    bool Matches = Case.Matches(Buffer, Size);
    if (Case.Type == EFI_SECTION_USER_INTERFACE) {
      // Size is in bytes and Wide gets a count of characters: 16 bytes give 8, terminator
      // included.
      Detail.Str("name \"").Wide(static_cast<const CHAR16 *>(Buffer), Size / 2).Str("\" ");
    }
    Detail.Str("size ").Dec(Size).Str(" in volume ").Dec(Index);
    EFI_STATUS FreeStatus = mProbeBootServices->FreePool(Buffer);
    Detail.Str(", FreePool ").Status(FreeStatus).Str("; ");
    Passed = Passed && Matches && FreeStatus == EFI_SUCCESS;
  }
  Detail.Str("found in ").Dec(Found).Str(" of ").Dec(Count).Str(" volumes, not found in ").Dec(Missing);
  ProbeCheck(Case.Name, Passed && Found >= 1 && Found + Missing == Count, Detail);
}

// Passes only if every volume answers EFI_NOT_FOUND and leaves Buffer NULL. A volume whose
// protocol cannot be opened is skipped without being counted, so NotFound stays below Count and
// the check fails.
static VOID CheckAbsentFile(EFI_HANDLE *Handles, UINTN Count) {
  UINTN NotFound = 0;
  PROBE_LINE Detail = {};
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
    if (mProbeBootServices->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid,
                                           reinterpret_cast<VOID **>(&Volume)) != EFI_SUCCESS) {
      continue;
    }
    VOID *Buffer = NULL;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    EFI_STATUS Status =
        Volume->ReadSection(Volume, &kAbsentFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication);
    if (Status == EFI_NOT_FOUND && Buffer == NULL) {
      NotFound++;
    } else {
      Detail.Str("volume ").Dec(Index).Char(' ').Status(Status).Str("; ");
    }
  }
  Detail.Str("EFI_NOT_FOUND in ").Dec(NotFound).Str(" of ").Dec(Count);
  ProbeCheck("FirmwareVolume2.ReadSection.AbsentFile", NotFound == Count, Detail);
}

VOID RunVolumeChecks() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      mProbeBootServices->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
  // No volumes at all must fail here: CheckAbsentFile would otherwise compare 0 with 0 and pass.
  if (Status != EFI_SUCCESS || Count == 0) {
    PROBE_LINE Detail = {};
    ProbeFail("FirmwareVolume2.Handles", Detail.Str("LocateHandleBuffer ").Status(Status));
    return;
  }
  for (const SECTION_CASE &Case : kSectionCases) {
    CheckSection(Case, Handles, Count);
  }
  CheckAbsentFile(Handles, Count);
  (VOID)mProbeBootServices->FreePool(Handles);
}

}  // extern "C"
