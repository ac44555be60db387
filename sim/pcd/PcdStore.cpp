/*
 * Implements two PCD protocol tables over one store of 64-bit values, keyed by token space and
 * token number. A call through either table lands in a free function, which finds the active
 * platform's store, reads or writes it and narrows the value to the width asked for. The 64-bit
 * services also record each access they make, while services the platform does not offer record a
 * fault and return a failure or an empty value. The two tables differ in how they treat a NULL
 * token space: the PI one reports a fault, the other falls back to the default space.
 */
#include "sim/pcd/PcdStore.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"
#include "sim/base/FaultLog.h"
#include "sim/smm/Smm.h"

namespace sim {

namespace {

// These names appear in fault messages, and the 64-bit services also put them in the access
// records to show which protocol was used.
constexpr const char* kPi = "EFI_PCD_PROTOCOL";
constexpr const char* kToken = "TokenPcdProtocol";

// The PCD protocols' members carry no `This`: they reach the active platform's store.
PcdStore& Store() {
  // Every service that touches the store passes through here, so the callout check covers them all
  // without a line in each.
  CheckSmmCallout("a member of EFI_PCD_PROTOCOL or TokenPcdProtocol (DXE protocols)");
  return ActivePlatformScope::Need(&ActiveParts::pcd, "a PCD protocol service");
}

// Turns the GUID into a byte vector, which compares by content and can therefore be part of a
// lookup key. Two GUID objects at different addresses with the same bytes give the same key.
std::vector<std::uint8_t> SpaceKey(const EFI_GUID& guid) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  return {bytes, bytes + sizeof(EFI_GUID)};
}

// Only records the fault; the calling service still has to choose what it returns.
void RecordUnsupported(const char* protocol, const char* service) {
  Store().faults().Record("unsupported-service",
                          fmt::format("{}.{} is not offered by this platform", protocol, service));
}

// The PI services require a token space; a NULL one is the caller's fault.
bool CheckSpace(const char* service, const EFI_GUID* guid) {
  // A true result is what permits the caller to dereference the pointer, so this check must come
  // before any use of *guid.
  if (guid != nullptr) {
    return true;
  }
  Store().faults().Record("bad-pcd-guid", fmt::format("{}.{} with a NULL token space", kPi, service));
  return false;
}

// Shared by both protocols' 64-bit reads. The value is fetched first so that the record carries
// what the caller receives, including the 0 of a setting that was never stored.
UINT64 Get64Logged(const char* protocol, const EFI_GUID& space, UINTN token) {
  UINT64 value = Store().Get(space, token);
  Store().RecordAccess({false, protocol, space, token, value});
  return value;
}

// The write counterpart: the leading true marks the record as a write, where the read above passes
// false. The narrower and Boolean services go to the store directly and leave no access record.
EFI_STATUS Set64Logged(const char* protocol, const EFI_GUID& space, UINTN token, UINT64 value) {
  Store().Set(space, token, value);
  Store().RecordAccess({true, protocol, space, token, value});
  return EFI_SUCCESS;
}

// --- EFI_PCD_PROTOCOL --------------------------------------------------------------

VOID EFIAPI PiSetSku(UINTN) { PlatformTimeScope platformTime; RecordUnsupported(kPi, "SetSku"); }
// Keeps only the low byte of the stored value: 0x1234 reads as 0x34, with no fault for the lost
// bits. A NULL space records a fault and reads as 0.
UINT8 EFIAPI PiGet8(const EFI_GUID* guid, UINTN token) {
  // The scope object lives until the service returns, so the store access and any fault recording
  // happen inside it. The other services open with the same line for this reason.
  PlatformTimeScope platformTime;
  return CheckSpace("Get8", guid) ? static_cast<UINT8>(Store().Get(*guid, token)) : 0;
}
UINT16 EFIAPI PiGet16(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return CheckSpace("Get16", guid) ? static_cast<UINT16>(Store().Get(*guid, token)) : 0;
}
UINT32 EFIAPI PiGet32(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return CheckSpace("Get32", guid) ? static_cast<UINT32>(Store().Get(*guid, token)) : 0;
}
// With a NULL space there is a fault but no access record, because the logging helper is not
// reached.
UINT64 EFIAPI PiGet64(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return CheckSpace("Get64", guid) ? Get64Logged(kPi, *guid, token) : 0;
}
// A caller gets NULL here, so one that dereferences the result unchecked will fail after the fault
// has been recorded.
VOID* EFIAPI PiGetPtr(const EFI_GUID*, UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "GetPtr");
  return nullptr;
}
// Tests the full 64-bit value, not its low byte: a stored 0x100 is TRUE here although Get8 would
// return 0 for it. The && stops a NULL space from being dereferenced and makes it read as FALSE.
BOOLEAN EFIAPI PiGetBool(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return CheckSpace("GetBool", guid) && Store().Get(*guid, token) != 0 ? TRUE : FALSE;
}
// Values carry no declared width in the store, only 64 bits, and the service answers 0 after
// recording the fault.
UINTN EFIAPI PiGetSize(const EFI_GUID*, UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "GetSize");
  return 0;
}
// The value is zero-extended and replaces the whole entry. After Set64 stored 0x1122334455667788,
// Set8 with 0xFF leaves 0xFF, not a value with one byte changed.
EFI_STATUS EFIAPI PiSet8(const EFI_GUID* guid, UINTN token, UINT8 value) {
  PlatformTimeScope platformTime;
  // Returning here leaves the store untouched; the fault has already been recorded by the check.
  if (!CheckSpace("Set8", guid)) return EFI_INVALID_PARAMETER;
  Store().Set(*guid, token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PiSet16(const EFI_GUID* guid, UINTN token, UINT16 value) {
  PlatformTimeScope platformTime;
  if (!CheckSpace("Set16", guid)) return EFI_INVALID_PARAMETER;
  Store().Set(*guid, token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PiSet32(const EFI_GUID* guid, UINTN token, UINT32 value) {
  PlatformTimeScope platformTime;
  if (!CheckSpace("Set32", guid)) return EFI_INVALID_PARAMETER;
  Store().Set(*guid, token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PiSet64(const EFI_GUID* guid, UINTN token, UINT64 value) {
  PlatformTimeScope platformTime;
  if (!CheckSpace("Set64", guid)) return EFI_INVALID_PARAMETER;
  // Reached only with a valid space, so a refused write does not show up among the recorded
  // accesses.
  return Set64Logged(kPi, *guid, token, value);
}
// The caller's size and buffer are neither read nor written.
EFI_STATUS EFIAPI PiSetPtr(const EFI_GUID*, UINTN, UINTN*, VOID*) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "SetPtr");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PiSetBool(const EFI_GUID* guid, UINTN token, BOOLEAN value) {
  PlatformTimeScope platformTime;
  if (!CheckSpace("SetBool", guid)) return EFI_INVALID_PARAMETER;
  // Any nonzero BOOLEAN is stored as 1, so an input of 2 reads back as 1 through the integer
  // services too.
  Store().Set(*guid, token, value != 0 ? 1 : 0);
  return EFI_SUCCESS;
}
// The callback is not kept, so later writes notify nobody; the caller learns this from the status.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "CallbackOnSet");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "CancelCallback");
  return EFI_UNSUPPORTED;
}
// The token pointer is left as the caller set it, so an enumeration loop must stop on the status
// rather than wait for the token to change.
EFI_STATUS EFIAPI PiGetNextToken(const EFI_GUID*, UINTN*) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "GetNextToken");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PiGetNextTokenSpace(const EFI_GUID**) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kPi, "GetNextTokenSpace");
  return EFI_UNSUPPORTED;
}

// --- TokenPcdProtocol: plain services use the default token space -------------------

const EFI_GUID& Default() { return PcdStore::DefaultTokenSpace(); }

// The service has no return value, so the recorded fault is the only sign that the SKU was not
// changed.
VOID EFIAPI TokenSetSku(UINTN) { PlatformTimeScope platformTime; RecordUnsupported(kToken, "SetSku"); }
// The plain services take no space argument and so have no NULL case; they narrow the stored value
// just as the PI ones do.
UINT8 EFIAPI TokenGet8(UINTN token) { PlatformTimeScope platformTime; return static_cast<UINT8>(Store().Get(Default(), token)); }
UINT16 EFIAPI TokenGet16(UINTN token) { PlatformTimeScope platformTime; return static_cast<UINT16>(Store().Get(Default(), token)); }
UINT32 EFIAPI TokenGet32(UINTN token) { PlatformTimeScope platformTime; return static_cast<UINT32>(Store().Get(Default(), token)); }
// The record names this protocol together with the default space, which tells it apart from a PI
// read of the same setting.
UINT64 EFIAPI TokenGet64(UINTN token) { PlatformTimeScope platformTime; return Get64Logged(kToken, Default(), token); }
VOID* EFIAPI TokenGetPtr(UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetPtr");
  return nullptr;
}
// As with the PI form, all 64 bits decide the answer.
BOOLEAN EFIAPI TokenGetBool(UINTN token) { PlatformTimeScope platformTime; return Store().Get(Default(), token) != 0 ? TRUE : FALSE; }
UINTN EFIAPI TokenGetSize(UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetSize");
  return 0;
}
// A NULL space is accepted here and means the default one, unlike in the PI service. The fallback
// calls the plain service, which opens a second, nested time scope.
UINT8 EFIAPI TokenGet8Ex(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return guid != nullptr ? static_cast<UINT8>(Store().Get(*guid, token)) : TokenGet8(token);
}
UINT16 EFIAPI TokenGet16Ex(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return guid != nullptr ? static_cast<UINT16>(Store().Get(*guid, token)) : TokenGet16(token);
}
UINT32 EFIAPI TokenGet32Ex(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return guid != nullptr ? static_cast<UINT32>(Store().Get(*guid, token)) : TokenGet32(token);
}
UINT64 EFIAPI TokenGet64Ex(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  // The space is resolved before logging, so a NULL argument is recorded as the default space's
  // GUID.
  return Get64Logged(kToken, guid != nullptr ? *guid : Default(), token);
}
VOID* EFIAPI TokenGetPtrEx(const EFI_GUID*, UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetPtrEx");
  return nullptr;
}
// Picks the space inline instead of calling the plain service; a NULL space gives the same result
// either way.
BOOLEAN EFIAPI TokenGetBoolEx(const EFI_GUID* guid, UINTN token) {
  PlatformTimeScope platformTime;
  return Store().Get(guid != nullptr ? *guid : Default(), token) != 0 ? TRUE : FALSE;
}
UINTN EFIAPI TokenGetSizeEx(const EFI_GUID*, UINTN) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetSizeEx");
  return 0;
}
// Cannot fail: the store accepts any token, and a new one creates an entry.
EFI_STATUS EFIAPI TokenSet8(UINTN token, UINT8 value) {
  PlatformTimeScope platformTime;
  Store().Set(Default(), token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenSet16(UINTN token, UINT16 value) {
  PlatformTimeScope platformTime;
  Store().Set(Default(), token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenSet32(UINTN token, UINT32 value) {
  PlatformTimeScope platformTime;
  Store().Set(Default(), token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenSet64(UINTN token, UINT64 value) { PlatformTimeScope platformTime; return Set64Logged(kToken, Default(), token, value); }
EFI_STATUS EFIAPI TokenSetPtr(UINTN, UINTN*, VOID*) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "SetPtr");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenSetBool(UINTN token, BOOLEAN value) {
  PlatformTimeScope platformTime;
  // Normalised to 0 or 1, as in the PI setter.
  Store().Set(Default(), token, value != 0 ? 1 : 0);
  return EFI_SUCCESS;
}
// Writing with a NULL space and writing with the plain service reach the same entry, so a value
// set one way is read back the other way.
EFI_STATUS EFIAPI TokenSet8Ex(const EFI_GUID* guid, UINTN token, UINT8 value) {
  PlatformTimeScope platformTime;
  Store().Set(guid != nullptr ? *guid : Default(), token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenSet16Ex(const EFI_GUID* guid, UINTN token, UINT16 value) {
  PlatformTimeScope platformTime;
  Store().Set(guid != nullptr ? *guid : Default(), token, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenSet32Ex(const EFI_GUID* guid, UINTN token, UINT32 value) {
  PlatformTimeScope platformTime;
  Store().Set(guid != nullptr ? *guid : Default(), token, value);
  return EFI_SUCCESS;
}
// Like the 64-bit read, it logs the resolved space, so reads and writes of one setting carry the
// same key in the records.
EFI_STATUS EFIAPI TokenSet64Ex(const EFI_GUID* guid, UINTN token, UINT64 value) {
  PlatformTimeScope platformTime;
  return Set64Logged(kToken, guid != nullptr ? *guid : Default(), token, value);
}
EFI_STATUS EFIAPI TokenSetPtrEx(const EFI_GUID*, UINTN, UINTN*, VOID*) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "SetPtrEx");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenSetBoolEx(const EFI_GUID* guid, UINTN token, BOOLEAN value) {
  PlatformTimeScope platformTime;
  Store().Set(guid != nullptr ? *guid : Default(), token, value != 0 ? 1 : 0);
  return EFI_SUCCESS;
}
// Registration is refused whether or not a space is given; the arguments are not examined.
EFI_STATUS EFIAPI TokenCallbackOnSet(const EFI_GUID*, UINTN, TOKEN_PCD_CALLBACK) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "CallbackOnSet");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenCancelCallback(const EFI_GUID*, UINTN, TOKEN_PCD_CALLBACK) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "CancelCallback");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenGetNextToken(const EFI_GUID*, UINTN*) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetNextToken");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenGetNextTokenSpace(const EFI_GUID**) {
  PlatformTimeScope platformTime;
  RecordUnsupported(kToken, "GetNextTokenSpace");
  return EFI_UNSUPPORTED;
}

}  // namespace

// Fills both tables with the functions above. They are the same functions for every store object,
// so a call through one object's table acts on the store of the platform active at that moment,
// not necessarily on this one.
PcdStore::PcdStore(FaultLog& faults) : faults_(faults) {
  pi_.SetSku = PiSetSku;
  pi_.Get8 = PiGet8;
  pi_.Get16 = PiGet16;
  pi_.Get32 = PiGet32;
  pi_.Get64 = PiGet64;
  pi_.GetPtr = PiGetPtr;
  pi_.GetBool = PiGetBool;
  pi_.GetSize = PiGetSize;
  pi_.Set8 = PiSet8;
  pi_.Set16 = PiSet16;
  pi_.Set32 = PiSet32;
  pi_.Set64 = PiSet64;
  pi_.SetPtr = PiSetPtr;
  pi_.SetBool = PiSetBool;
  pi_.CallbackOnSet = PiCallbackOnSet;
  pi_.CancelCallback = PiCancelCallback;
  pi_.GetNextToken = PiGetNextToken;
  pi_.GetNextTokenSpace = PiGetNextTokenSpace;

  // The Ex members take a space that may be NULL; the members without the suffix that read or
  // write values use the default space. A service added to the table needs its own line here.
  token_.SetSku = TokenSetSku;
  token_.Get8 = TokenGet8;
  token_.Get16 = TokenGet16;
  token_.Get32 = TokenGet32;
  token_.Get64 = TokenGet64;
  token_.GetPtr = TokenGetPtr;
  token_.GetBool = TokenGetBool;
  token_.GetSize = TokenGetSize;
  token_.Get8Ex = TokenGet8Ex;
  token_.Get16Ex = TokenGet16Ex;
  token_.Get32Ex = TokenGet32Ex;
  token_.Get64Ex = TokenGet64Ex;
  token_.GetPtrEx = TokenGetPtrEx;
  token_.GetBoolEx = TokenGetBoolEx;
  token_.GetSizeEx = TokenGetSizeEx;
  token_.Set8 = TokenSet8;
  token_.Set16 = TokenSet16;
  token_.Set32 = TokenSet32;
  token_.Set64 = TokenSet64;
  token_.SetPtr = TokenSetPtr;
  token_.SetBool = TokenSetBool;
  token_.Set8Ex = TokenSet8Ex;
  token_.Set16Ex = TokenSet16Ex;
  token_.Set32Ex = TokenSet32Ex;
  token_.Set64Ex = TokenSet64Ex;
  token_.SetPtrEx = TokenSetPtrEx;
  token_.SetBoolEx = TokenSetBoolEx;
  token_.CallbackOnSet = TokenCallbackOnSet;
  token_.CancelCallback = TokenCancelCallback;
  token_.GetNextToken = TokenGetNextToken;
  token_.GetNextTokenSpace = TokenGetNextTokenSpace;
}

// Settings addressed by number alone live in the space named by the protocol's own GUID.
const EFI_GUID& PcdStore::DefaultTokenSpace() { return gTokenPcdProtocolGuid; }

// Stores an initial value without an access record, so the records show only what came in through
// the protocols.
void PcdStore::Seed(const EFI_GUID& tokenSpace, UINTN token, UINT64 value) { Set(tokenSpace, token, value); }

UINT64 PcdStore::Get(const EFI_GUID& tokenSpace, UINTN token) const {
  auto it = values_.find({SpaceKey(tokenSpace), token});
  // A missing setting reads as 0 and records no fault, so a caller cannot tell it from one stored
  // as 0. The lookup does not create an entry.
  return it == values_.end() ? 0 : it->second;
}

void PcdStore::Set(const EFI_GUID& tokenSpace, UINTN token, UINT64 value) {
  // Inserts a new setting or overwrites the old one; a repeated key keeps only the last value.
  values_[{SpaceKey(tokenSpace), token}] = value;
}

}  // namespace sim
