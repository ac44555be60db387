// The handle database with protocols of the probe's own: install on a new and an existing
// handle, find them again three ways, and a protocol notification fired by a later install.
#include "Probe.h"

extern "C" {

// Exercises the handle database by installing interfaces under the GUIDs below and looking them up
// again by handle, by GUID and by registration key. The interfaces are plain static variables
// whose addresses serve as identities, so a lookup passes only if it returns the very pointer that
// was installed. The first check builds one handle carrying two protocols and queries it. The
// second uses its own GUID and a new handle, so neither disturbs the other's results. The GUIDs
// differ only in their last byte, so a comparison that stopped short of it would mix them up.
static constexpr EFI_GUID kFirstProtocol = {
    0x0B6C1E52, 0x7F2A, 0x4C8D, {0xB1, 0x3E, 0x58, 0x90, 0x2D, 0x6A, 0xC4, 0x11}};
static constexpr EFI_GUID kSecondProtocol = {
    0x0B6C1E52, 0x7F2A, 0x4C8D, {0xB1, 0x3E, 0x58, 0x90, 0x2D, 0x6A, 0xC4, 0x12}};
static constexpr EFI_GUID kNotifiedProtocol = {
    0x0B6C1E52, 0x7F2A, 0x4C8D, {0xB1, 0x3E, 0x58, 0x90, 0x2D, 0x6A, 0xC4, 0x13}};
// Never installed here, so lookups of it exercise the failure results.
static constexpr EFI_GUID kAbsentProtocol = {
    0x0B6C1E52, 0x7F2A, 0x4C8D, {0xB1, 0x3E, 0x58, 0x90, 0x2D, 0x6A, 0xC4, 0xFF}};

// Only the addresses matter; the contents are never read. Static storage keeps the installed
// pointers valid after the checking functions return.
static UINT64 mFirstInterface;
static UINT64 mSecondInterface;
static UINT64 mNotifiedInterface;

// Shared between the check and its callback: the check has the registration key written here, and
// the callback reads it and stores its lookup result beside it.
struct REGISTRATION_RECORD {
  VOID *Registration;
  UINTN Count;
  EFI_STATUS LocateStatus;
  VOID *Located;
};

// As the driver's notify functions do: ask for what the registration has not yet handed out.
static VOID EFIAPI LocateOnNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  REGISTRATION_RECORD *Record = static_cast<REGISTRATION_RECORD *>(Context);
  Record->Count++;
  // Passing the key instead of NULL limits the search to installations this registration has not
  // yet returned, and uses that one up.
  Record->LocateStatus = mProbeBootServices->LocateProtocol(&kNotifiedProtocol, Record->Registration, &Record->Located);
}

static VOID CheckInstallAndFind() {
  // A NULL handle on input asks the firmware to create one and write it back.
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      mProbeBootServices->InstallProtocolInterface(&Handle, &kFirstProtocol, EFI_NATIVE_INTERFACE, &mFirstInterface);
  PROBE_LINE New = {};
  New.Status(Status).Str(", handle ").Hex(reinterpret_cast<UINTN>(Handle));
  ProbeCheck("BootServices.InstallProtocolInterface.NewHandle", Status == EFI_SUCCESS && Handle != NULL, New);
  // Everything below needs this handle, so there is nothing further to test without it.
  if (Status != EFI_SUCCESS || Handle == NULL) {
    return;
  }

  // A copy is passed so that the comparison with Handle shows the firmware kept the handle it was
  // given.
  EFI_HANDLE Same = Handle;
  Status =
      mProbeBootServices->InstallProtocolInterface(&Same, &kSecondProtocol, EFI_NATIVE_INTERFACE, &mSecondInterface);
  // A handle holds a protocol GUID at most once, so this must be refused even though the interface
  // pointer is a different one. The HandleProtocol check below then confirms that the first
  // pointer is still in place.
  EFI_STATUS Again =
      mProbeBootServices->InstallProtocolInterface(&Same, &kFirstProtocol, EFI_NATIVE_INTERFACE, &mSecondInterface);
  PROBE_LINE Existing = {};
  Existing.Status(Status).Str(", same protocol again ").Status(Again);
  bool Added = Status == EFI_SUCCESS && Same == Handle && Again == EFI_INVALID_PARAMETER;
  ProbeCheck("BootServices.InstallProtocolInterface.ExistingHandle", Added, Existing);

  VOID *First = NULL;
  VOID *Second = NULL;
  VOID *Absent = &Absent;
  EFI_STATUS FirstStatus = mProbeBootServices->HandleProtocol(Handle, &kFirstProtocol, &First);
  EFI_STATUS SecondStatus = mProbeBootServices->HandleProtocol(Handle, &kSecondProtocol, &Second);
  EFI_STATUS AbsentStatus = mProbeBootServices->HandleProtocol(Handle, &kAbsentProtocol, &Absent);
  PROBE_LINE Handled = {};
  Handled.Status(FirstStatus).Str(", ").Status(SecondStatus).Str(", absent ").Status(AbsentStatus);
  bool Found = FirstStatus == EFI_SUCCESS && First == &mFirstInterface && SecondStatus == EFI_SUCCESS &&
               Second == &mSecondInterface && AbsentStatus == EFI_UNSUPPORTED;
  ProbeCheck("BootServices.HandleProtocol", Found, Handled);

  VOID *Located = NULL;
  VOID *NotLocated = NULL;
  // With no registration key the search covers the whole database, and the matching pointer is
  // certain because the GUID is installed only once.
  EFI_STATUS LocateStatus = mProbeBootServices->LocateProtocol(&kSecondProtocol, NULL, &Located);
  EFI_STATUS MissingStatus = mProbeBootServices->LocateProtocol(&kAbsentProtocol, NULL, &NotLocated);
  PROBE_LINE Locate = {};
  Locate.Status(LocateStatus).Str(", absent ").Status(MissingStatus);
  bool LocateOk = LocateStatus == EFI_SUCCESS && Located == &mSecondInterface && MissingStatus == EFI_NOT_FOUND;
  ProbeCheck("BootServices.LocateProtocol", LocateOk, Locate);

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  Status = mProbeBootServices->LocateHandleBuffer(ByProtocol, &kFirstProtocol, NULL, &Count, &Handles);
  PROBE_LINE Buffer = {};
  Buffer.Status(Status).Str(", count ").Dec(Count);
  // The count is one because the first protocol sits on a single handle; installing it on another
  // would raise it. Handles[0] has to be read before the buffer is freed below.
  bool BufferOk = Status == EFI_SUCCESS && Count == 1 && Handles != NULL && Handles[0] == Handle;
  if (Status == EFI_SUCCESS && Handles != NULL) {
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free, so the
    // result of freeing counts towards the check too.
    EFI_STATUS FreeStatus = mProbeBootServices->FreePool(Handles);
    Buffer.Str(", FreePool ").Status(FreeStatus);
    BufferOk = BufferOk && FreeStatus == EFI_SUCCESS;
  }
  UINTN NoCount = 0;
  EFI_HANDLE *NoHandles = NULL;
  EFI_STATUS NoStatus = mProbeBootServices->LocateHandleBuffer(ByProtocol, &kAbsentProtocol, NULL, &NoCount, &NoHandles);
  Buffer.Str(", absent ").Status(NoStatus);
  ProbeCheck("BootServices.LocateHandleBuffer.ByProtocol", BufferOk && NoStatus == EFI_NOT_FOUND, Buffer);
}

static VOID CheckProtocolNotify() {
  REGISTRATION_RECORD Record = {};
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = mProbeBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LocateOnNotify, &Record, &Event);
  PROBE_LINE Detail = {};
  if (Status != EFI_SUCCESS) {
    ProbeFail("BootServices.RegisterProtocolNotify", Detail.Str("CreateEvent ").Status(Status));
    return;
  }
  // Must come before the install, because the callback needs the key. It is written into the same
  // record the event carries as context.
  Status = mProbeBootServices->RegisterProtocolNotify(&kNotifiedProtocol, Event, &Record.Registration);
  // Registering alone must not fire the event, so zero is expected here and one after the install.
  UINTN BeforeInstall = Record.Count;
  EFI_HANDLE Handle = NULL;
  // Installing signals the event, and from below TPL_CALLBACK the notify has already run when this
  // call returns.
  EFI_STATUS InstallStatus = mProbeBootServices->InstallProtocolInterface(&Handle, &kNotifiedProtocol,
                                                                          EFI_NATIVE_INTERFACE, &mNotifiedInterface);
  UINTN AfterInstall = Record.Count;
  VOID *Nothing = NULL;
  // The callback already took the only new installation, so the same key must now yield
  // EFI_NOT_FOUND.
  EFI_STATUS Drained = mProbeBootServices->LocateProtocol(&kNotifiedProtocol, Record.Registration, &Nothing);
  // Closed only after the last lookup, because closing the event also removes its registration and
  // makes the key useless.
  EFI_STATUS CloseStatus = mProbeBootServices->CloseEvent(Event);

  Detail.Status(Status).Str(", registration ").Hex(reinterpret_cast<UINTN>(Record.Registration));
  Detail.Str(", notifies before/after install ").Dec(BeforeInstall).Char('/').Dec(AfterInstall);
  Detail.Str(", located ").Status(Record.LocateStatus).Str(", then ").Status(Drained);
  bool Passed = Status == EFI_SUCCESS && Record.Registration != NULL && InstallStatus == EFI_SUCCESS &&
                BeforeInstall == 0 && AfterInstall == 1 && Record.LocateStatus == EFI_SUCCESS &&
                Record.Located == &mNotifiedInterface && Drained == EFI_NOT_FOUND && CloseStatus == EFI_SUCCESS;
  ProbeCheck("BootServices.RegisterProtocolNotify", Passed, Detail);
}

VOID RunHandleChecks() {
  CheckInstallAndFind();
  CheckProtocolNotify();
}

}  // extern "C"
