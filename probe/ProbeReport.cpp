// Result lines on the debug console (one byte per port write) and the exit through the
// isa-debug-exit device.
#include "Probe.h"

#include "Library/X86Access.h"

extern "C" {

// Formats results into fixed-size lines, counts them by verdict and sends them to the debug
// console port. A check builds its detail with the chained PROBE_LINE appenders and hands it to
// ProbeCheck, ProbeOk or ProbeFail; these and ProbeSkip count the result and let EmitResult join
// verdict, name and detail. ProbeFinish turns the counters into the closing line and the exit
// value, so it has to come after the last check. The service table pointers start as null and must
// be set before ProbeCurrentTpl or ProbeFinish calls through them.
EFI_HANDLE mProbeImage;
EFI_SYSTEM_TABLE *mProbeSystemTable;
EFI_BOOT_SERVICES *mProbeBootServices;
EFI_RUNTIME_SERVICES *mProbeRuntimeServices;

// Each result raises exactly one of these three counters; notes raise none.
static UINTN mOkCount;
static UINTN mFailCount;
static UINTN mSkipCount;

static constexpr UINT16 kDebugConsolePort = 0x402;
static constexpr UINT16 kDebugExitPort = 0xF4;
// QEMU leaves with status (value << 1) | 1: 1 when every check passed, 3 otherwise.
static constexpr UINT8 kExitAllPassed = 0;
static constexpr UINT8 kExitSomeFailed = 1;

// The other appenders all store through this one, so its bound covers them too. Text gets no
// terminating zero, and readers must go by Length. Length has to be zero before the first append,
// which is why lines are declared with = {}.
PROBE_LINE &PROBE_LINE::Char(CHAR8 Character) {
  if (Length < sizeof Text) {
    Text[Length++] = Character;
  }
  return *this;
}

PROBE_LINE &PROBE_LINE::Str(const CHAR8 *Source) {
  while (*Source != '\0') {
    Char(*Source++);
  }
  return *this;
}

PROBE_LINE &PROBE_LINE::Hex(UINT64 Value) {
  Str("0x");
  bool Started = false;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINT8 Digit = static_cast<UINT8>((Value >> Shift) & 0xF);
    // Leading zeros are dropped until the first digit that is not zero, and the last digit is
    // printed in any case: 0x1F0 gives "0x1f0" and zero gives "0x0".
    if (Digit != 0 || Started || Shift == 0) {
      Char("0123456789abcdef"[Digit]);
      Started = true;
    }
  }
  return *this;
}

PROBE_LINE &PROBE_LINE::Hex2(UINT8 Value) {
  Char("0123456789abcdef"[Value >> 4]);
  return Char("0123456789abcdef"[Value & 0xF]);
}

PROBE_LINE &PROBE_LINE::Dec(UINT64 Value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615.
  CHAR8 Digits[20];
  UINTN Count = 0;
  // Digits come out lowest first, so 305 is stored as 5, 0, 3 and printed from the end. The body
  // runs once even for zero, which gives "0".
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

PROBE_LINE &PROBE_LINE::Status(EFI_STATUS Value) {
  struct NAMED_STATUS {
    EFI_STATUS Value;
    const CHAR8 *Name;
  };
  static constexpr NAMED_STATUS Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  // Only an exact match gets a name; a status that is not in the table is printed as a number, so
  // its value is not lost.
  for (const NAMED_STATUS &Entry : Names) {
    if (Entry.Value == Value) {
      return Str(Entry.Name);
    }
  }
  return Str("status ").Hex(Value);
}

// The first three fields are integers and are printed from their high byte down, not in memory
// order. Data4 is a byte array printed as stored, with a dash after its second byte.
PROBE_LINE &PROBE_LINE::Guid(const EFI_GUID &Value) {
  for (INTN Shift = 24; Shift >= 0; Shift -= 8) {
    Hex2(static_cast<UINT8>(Value.Data1 >> Shift));
  }
  Char('-').Hex2(static_cast<UINT8>(Value.Data2 >> 8)).Hex2(static_cast<UINT8>(Value.Data2));
  Char('-').Hex2(static_cast<UINT8>(Value.Data3 >> 8)).Hex2(static_cast<UINT8>(Value.Data3));
  Char('-').Hex2(Value.Data4[0]).Hex2(Value.Data4[1]).Char('-');
  for (UINTN Index = 2; Index < sizeof Value.Data4; Index++) {
    Hex2(Value.Data4[Index]);
  }
  return *this;
}

PROBE_LINE &PROBE_LINE::Wide(const CHAR16 *Source, UINTN MaxCharacters) {
  for (UINTN Index = 0; Index < MaxCharacters && Source[Index] != 0; Index++) {
    CHAR16 Character = Source[Index];
    // Anything outside printable ASCII becomes a question mark, so a line break in the source text
    // cannot split the output line.
    Char(Character >= 0x20 && Character < 0x7F ? static_cast<CHAR8>(Character) : '?');
  }
  return *this;
}

static VOID EmitByte(CHAR8 Character) { IoWrite8(kDebugConsolePort, static_cast<UINT8>(Character)); }

static VOID EmitText(const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    EmitByte(Text[Index]);
  }
}

static VOID EmitString(const CHAR8 *Text) {
  while (*Text != '\0') {
    EmitByte(*Text++);
  }
}

// A whole line is built first so that nothing the firmware prints can land inside it.
static VOID EmitResult(const CHAR8 *Verdict, const CHAR8 *Name, const CHAR8 *Detail, UINTN DetailLength) {
  // The joined line has the same 320 bytes as a detail, so verdict and name take room from it:
  // "fail" and a name of 30 characters leave 320 - 36 = 284. What does not fit is cut at the end.
  PROBE_LINE Line = {};
  Line.Str(Verdict).Char(' ').Str(Name);
  if (DetailLength != 0) {
    Line.Char(' ');
    for (UINTN Index = 0; Index < DetailLength; Index++) {
      Line.Char(Detail[Index]);
    }
  }
  EmitText(Line.Text, Line.Length);
  // Sent apart from the line buffer, so a line that was cut still ends properly.
  EmitByte('\n');
}

VOID ProbeOk(const CHAR8 *Name, const PROBE_LINE &Detail) {
  mOkCount++;
  EmitResult("ok", Name, Detail.Text, Detail.Length);
}

VOID ProbeFail(const CHAR8 *Name, const PROBE_LINE &Detail) {
  mFailCount++;
  EmitResult("fail", Name, Detail.Text, Detail.Length);
}

VOID ProbeCheck(const CHAR8 *Name, bool Passed, const PROBE_LINE &Detail) {
  if (Passed) {
    ProbeOk(Name, Detail);
  } else {
    ProbeFail(Name, Detail);
  }
}

VOID ProbeSkip(const CHAR8 *Name, const CHAR8 *Reason) {
  mSkipCount++;
  UINTN Length = 0;
  while (Reason[Length] != '\0') {
    Length++;
  }
  EmitResult("skip", Name, Reason, Length);
}

VOID ProbeNote(const PROBE_LINE &Text) {
  EmitString("# ");
  EmitText(Text.Text, Text.Length);
  EmitByte('\n');
}

VOID ProbeFinish() {
  PROBE_LINE Line = {};
  Line.Str("end ok=").Dec(mOkCount).Str(" fail=").Dec(mFailCount).Str(" skip=").Dec(mSkipCount);
  EmitText(Line.Text, Line.Length);
  EmitByte('\n');
  // Only failures change the exit value; a run with skipped checks and no failed ones leaves as
  // passed.
  IoWrite8(kDebugExitPort, mFailCount == 0 ? kExitAllPassed : kExitSomeFailed);
  // Without the exit device the machine is powered off instead.
  mProbeRuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
}

bool ProbeGuidEqual(const EFI_GUID &First, const EFI_GUID &Second) {
  return ProbeBytesEqual(&First, &Second, sizeof(EFI_GUID));
}

bool ProbeBytesEqual(const VOID *First, const VOID *Second, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

// Byte n is Seed + 7n modulo 256, so 0x42 gives 0x42, 0x49, 0x50 and so on. The same seed and
// length rebuild the same bytes, which lets a caller make the expected data anew instead of
// keeping a copy.
VOID ProbeFill(VOID *Buffer, UINTN Length, UINT8 Seed) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = static_cast<UINT8>(Seed + Index * 7);
  }
}

EFI_TPL ProbeCurrentTpl() {
  // RaiseTPL returns the level that was in force before the call. The restore must follow
  // directly, because event notifications are held back at the high level.
  EFI_TPL Current = mProbeBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  mProbeBootServices->RestoreTPL(Current);
  return Current;
}

}  // extern "C"
