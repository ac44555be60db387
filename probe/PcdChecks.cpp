// Both PCD protocols at the GUIDs we declare. The driver's own settings are not in this
// firmware, so Get64 and Set64 are tried on the first 8-byte setting the firmware has:
// Get64 must agree with the bytes GetPtr points at, and writing the same value back must
// succeed and change nothing.
#include "Probe.h"

#include "Library/FirmwareServices.h"
#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"

extern "C" {

static constexpr UINTN kTokenWalkLimit = 4096;

struct PCD_ACCESS {
  // Token space GUID for the PI protocol; NULL selects the token protocol's default space.
  const EFI_GUID *Space;
  EFI_STATUS (*NextToken)(const EFI_GUID *Space, UINTN *Token);
  UINTN (*Size)(const EFI_GUID *Space, UINTN Token);
  UINT64 (*Get64)(const EFI_GUID *Space, UINTN Token);
  VOID *(*GetPtr)(const EFI_GUID *Space, UINTN Token);
  EFI_STATUS (*Set64)(const EFI_GUID *Space, UINTN Token, UINT64 Value);
};

static EFI_PCD_PROTOCOL *mPi;
static TOKEN_PCD_PROTOCOL *mToken;

static EFI_STATUS PiNext(const EFI_GUID *Space, UINTN *Token) { return mPi->GetNextToken(Space, Token); }
static UINTN PiSize(const EFI_GUID *Space, UINTN Token) { return mPi->GetSize(Space, Token); }
static UINT64 PiGet64(const EFI_GUID *Space, UINTN Token) { return mPi->Get64(Space, Token); }
static VOID *PiGetPtr(const EFI_GUID *Space, UINTN Token) { return mPi->GetPtr(Space, Token); }
static EFI_STATUS PiSet64(const EFI_GUID *Space, UINTN Token, UINT64 Value) { return mPi->Set64(Space, Token, Value); }

static EFI_STATUS TokenNext(const EFI_GUID *Space, UINTN *Token) { return mToken->GetNextToken(Space, Token); }
static UINTN TokenSize(const EFI_GUID *Space, UINTN Token) {
  (VOID)Space;
  return mToken->GetSize(Token);
}
static UINT64 TokenGet64(const EFI_GUID *Space, UINTN Token) {
  (VOID)Space;
  return mToken->Get64(Token);
}
static VOID *TokenGetPtr(const EFI_GUID *Space, UINTN Token) {
  (VOID)Space;
  return mToken->GetPtr(Token);
}
static EFI_STATUS TokenSet64(const EFI_GUID *Space, UINTN Token, UINT64 Value) {
  (VOID)Space;
  return mToken->Set64(Token, Value);
}

struct TOKEN_CHOICE {
  const EFI_GUID *Space;
  UINTN Token;
  UINTN Rank;  // 0 none, 1 zero, 2 nonzero, 3 nonzero upper half
  UINTN Walked;
};

// Keeps the best 8-byte setting of one space: one whose value uses the upper half is preferred,
// then one that is nonzero, so that a read of the wrong width cannot agree by chance.
static VOID ChooseToken(const PCD_ACCESS &Access, TOKEN_CHOICE *Choice) {
  UINTN Token = 0;
  for (UINTN Walk = 0; Walk < kTokenWalkLimit; Walk++) {
    if (Access.NextToken(Access.Space, &Token) != EFI_SUCCESS || Token == 0) {
      return;
    }
    Choice->Walked++;
    if (Access.Size(Access.Space, Token) != sizeof(UINT64)) {
      continue;
    }
    UINT64 Value = Access.Get64(Access.Space, Token);
    UINTN Rank = (Value >> 32) != 0 ? 3 : Value != 0 ? 2 : 1;
    if (Rank > Choice->Rank) {
      Choice->Space = Access.Space;
      Choice->Token = Token;
      Choice->Rank = Rank;
    }
  }
}

static VOID CheckAccess(const CHAR8 *GetName, const CHAR8 *SetName, PCD_ACCESS Access, const TOKEN_CHOICE &Choice) {
  if (Choice.Rank == 0) {
    ProbeSkip(GetName, "the firmware has no 8-byte setting here");
    ProbeSkip(SetName, "the firmware has no 8-byte setting here");
    return;
  }
  Access.Space = Choice.Space;
  UINTN Token = Choice.Token;
  UINT64 Value = Access.Get64(Access.Space, Token);
  const VOID *Pointer = Access.GetPtr(Access.Space, Token);
  PROBE_LINE Get = {};
  if (Access.Space != NULL) {
    Get.Str("space ").Guid(*Access.Space).Char(' ');
  }
  Get.Str("token ").Hex(Token).Str(" (of ").Dec(Choice.Walked).Str(" walked) Get64 ").Hex(Value);
  bool Agrees = false;
  if (Pointer != NULL) {
    UINT64 Stored = 0;
    const UINT8 *Bytes = static_cast<const UINT8 *>(Pointer);
    for (UINTN Index = 0; Index < sizeof Stored; Index++) {
      Stored |= static_cast<UINT64>(Bytes[Index]) << (Index * 8);
    }
    Get.Str(", GetPtr bytes ").Hex(Stored);
    Agrees = Stored == Value;
  }
  if (Choice.Rank == 1) {
    Get.Str(" (every 8-byte setting here is zero: a narrower read would agree as well)");
  }
  ProbeCheck(GetName, Agrees, Get);

  EFI_STATUS Status = Access.Set64(Access.Space, Token, Value);
  UINT64 After = Access.Get64(Access.Space, Token);
  PROBE_LINE Set = {};
  Set.Str("token ").Hex(Token).Char(' ').Status(Status).Str(", value after ").Hex(After);
  ProbeCheck(SetName, Status == EFI_SUCCESS && After == Value, Set);
}

static VOID CheckPiPcd() {
  EFI_STATUS Status = mProbeBootServices->LocateProtocol(&gEfiPcdProtocolGuid, NULL, reinterpret_cast<VOID **>(&mPi));
  if (Status == EFI_NOT_FOUND) {
    ProbeSkip("PcdProtocol.Located", "no EFI_PCD_PROTOCOL at the declared GUID");
    return;
  }
  PROBE_LINE Located = {};
  EFI_PCD_PROTOCOL *Driver = GetPiPcd();
  Located.Status(Status).Str(" at ").Hex(reinterpret_cast<UINTN>(mPi)).Str(", GetPiPcd ");
  Located.Hex(reinterpret_cast<UINTN>(Driver));
  ProbeCheck("PcdProtocol.Located", Status == EFI_SUCCESS && mPi != NULL && Driver == mPi, Located);
  if (Status != EFI_SUCCESS || mPi == NULL) {
    return;
  }
  // Settings of the PI protocol live in named token spaces; every one the firmware has is searched.
  PCD_ACCESS Access = {NULL, PiNext, PiSize, PiGet64, PiGetPtr, PiSet64};
  TOKEN_CHOICE Choice = {};
  const EFI_GUID *Space = NULL;
  UINTN Spaces = 0;
  while (Spaces < kTokenWalkLimit && mPi->GetNextTokenSpace(&Space) == EFI_SUCCESS && Space != NULL) {
    Spaces++;
    Access.Space = Space;
    ChooseToken(Access, &Choice);
  }
  PROBE_LINE Named = {};
  ProbeNote(Named.Str("PcdProtocol: ").Dec(Spaces).Str(" token spaces, ").Dec(Choice.Walked).Str(" settings"));
  CheckAccess("PcdProtocol.Get64", "PcdProtocol.Set64", Access, Choice);
}

static VOID CheckTokenPcd() {
  EFI_STATUS Status =
      mProbeBootServices->LocateProtocol(&gTokenPcdProtocolGuid, NULL, reinterpret_cast<VOID **>(&mToken));
  if (Status == EFI_NOT_FOUND) {
    ProbeSkip("TokenPcdProtocol.Located", "no TokenPcdProtocol at the declared GUID");
    return;
  }
  PROBE_LINE Located = {};
  TOKEN_PCD_PROTOCOL *Driver = GetTokenPcd();
  Located.Status(Status).Str(" at ").Hex(reinterpret_cast<UINTN>(mToken)).Str(", GetTokenPcd ");
  Located.Hex(reinterpret_cast<UINTN>(Driver));
  ProbeCheck("TokenPcdProtocol.Located", Status == EFI_SUCCESS && mToken != NULL && Driver == mToken, Located);
  if (Status != EFI_SUCCESS || mToken == NULL) {
    return;
  }
  PCD_ACCESS Access = {NULL, TokenNext, TokenSize, TokenGet64, TokenGetPtr, TokenSet64};
  TOKEN_CHOICE Choice = {};
  ChooseToken(Access, &Choice);
  CheckAccess("TokenPcdProtocol.Get64", "TokenPcdProtocol.Set64", Access, Choice);
}

VOID RunPcdChecks() {
  CheckPiPcd();
  CheckTokenPcd();
}

}  // extern "C"
