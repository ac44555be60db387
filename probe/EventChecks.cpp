// Events and TPL: a TPL_CALLBACK notify signalled from TPL_APPLICATION runs before SignalEvent
// returns; raised above it, the notify waits for RestoreTPL; an event group runs all its members.
#include "Probe.h"

extern "C" {

// Checks event timing by giving one shared callback a record to fill, then comparing that record
// with what each signal should have produced. The record lives on the checking function's stack
// and reaches the callback as its context, so it is valid only while that function runs. Counts
// are never reset between signals, so each expected count builds on the one before it. Both checks
// rely on being entered at TPL_APPLICATION, because a notify can run before SignalEvent returns
// only when the caller is below the notify's level.
struct NOTIFY_RECORD {
  UINTN Count;
  EFI_EVENT Event;
  VOID *Context;
  EFI_TPL Tpl;
};

// Runs from the firmware's event dispatch, so it only stores what it sees and leaves the judging
// to the function that signalled. Reading the TPL here, not in the caller, captures the level the
// notify really ran at.
static VOID EFIAPI RecordNotify(EFI_EVENT Event, VOID *Context) {
  NOTIFY_RECORD *Record = static_cast<NOTIFY_RECORD *>(Context);
  Record->Count++;
  Record->Event = Event;
  Record->Context = Context;
  Record->Tpl = ProbeCurrentTpl();
}

// Events created with this GUID are signalled together, so it has to differ from the group GUIDs
// the firmware uses.
static constexpr EFI_GUID kProbeEventGroup = {
    0x5C0E2A41, 0x8D3B, 0x4F17, {0x9A, 0x61, 0x2E, 0x4B, 0x70, 0xC3, 0x15, 0xD8}};

static VOID CheckSignalAndTpl() {
  NOTIFY_RECORD Record = {};
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = mProbeBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Record, &Event);
  PROBE_LINE Create = {};
  if (Status != EFI_SUCCESS || Event == NULL) {
    ProbeFail("BootServices.CreateEvent", Create.Str("returned ").Status(Status));
    return;
  }
  // Creating an event must not signal it, so the count is still zero here.
  ProbeCheck("BootServices.CreateEvent", Record.Count == 0, Create.Str("notify count ").Dec(Record.Count));

  // Read before the signal because the expected result depends on it: from TPL_CALLBACK or above
  // the notify would stay pending.
  EFI_TPL Entry = ProbeCurrentTpl();
  Status = mProbeBootServices->SignalEvent(Event);
  PROBE_LINE Signal = {};
  Signal.Str("entry TPL ").Dec(Entry).Str(", ").Status(Status).Str(", notify count ").Dec(Record.Count);
  Signal.Str(" at TPL ").Dec(Record.Tpl);
  bool Ran = Status == EFI_SUCCESS && Record.Count == 1 && Record.Event == Event && Record.Context == &Record &&
             Record.Tpl == TPL_CALLBACK;
  ProbeCheck("BootServices.SignalEvent.NotifyBeforeReturn", Entry == TPL_APPLICATION && Ran, Signal);

  // TPL_NOTIFY lies above TPL_CALLBACK, so the next signal can only queue the notify. The returned
  // level must go back to RestoreTPL.
  EFI_TPL Old = mProbeBootServices->RaiseTPL(TPL_NOTIFY);
  EFI_TPL Raised = ProbeCurrentTpl();
  Status = mProbeBootServices->SignalEvent(Event);
  // Copied before the restore, since RestoreTPL dispatches the pending notify and changes the
  // count. The count stays 1 from the earlier signal, then becomes 2. Reporting waits until the
  // level is back down.
  UINTN WhileRaised = Record.Count;
  mProbeBootServices->RestoreTPL(Old);
  UINTN AfterRestore = Record.Count;
  EFI_TPL Restored = ProbeCurrentTpl();
  PROBE_LINE Tpl = {};
  Tpl.Str("RaiseTPL returned ").Dec(Old).Str(", raised ").Dec(Raised).Str(", count while raised ").Dec(WhileRaised);
  Tpl.Str(", after RestoreTPL ").Dec(AfterRestore).Str(", TPL ").Dec(Restored);
  bool Deferred = Old == TPL_APPLICATION && Raised == TPL_NOTIFY && Status == EFI_SUCCESS && WhileRaised == 1 &&
                  AfterRestore == 2 && Restored == TPL_APPLICATION;
  ProbeCheck("BootServices.RaiseTPL+RestoreTPL", Deferred, Tpl);

  Status = mProbeBootServices->CloseEvent(Event);
  PROBE_LINE Close = {};
  ProbeCheck("BootServices.CloseEvent", Status == EFI_SUCCESS, Close.Status(Status));
}

static VOID CheckGroup() {
  NOTIFY_RECORD First = {};
  NOTIFY_RECORD Second = {};
  EFI_EVENT FirstEvent = NULL;
  EFI_EVENT SecondEvent = NULL;
  // Separate records on one callback and one group GUID show which member ran.
  EFI_STATUS FirstStatus = mProbeBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &First,
                                                             &kProbeEventGroup, &FirstEvent);
  EFI_STATUS SecondStatus = mProbeBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Second,
                                                              &kProbeEventGroup, &SecondEvent);
  PROBE_LINE Detail = {};
  if (FirstStatus != EFI_SUCCESS || SecondStatus != EFI_SUCCESS) {
    Detail.Str("CreateEventEx ").Status(FirstStatus).Str(", ").Status(SecondStatus);
    ProbeFail("BootServices.CreateEventEx.Group", Detail);
    return;
  }
  EFI_STATUS Status = mProbeBootServices->SignalEvent(FirstEvent);
  Detail.Str("signal first: ").Status(Status).Str(", counts ").Dec(First.Count).Char('/').Dec(Second.Count);
  // Comparing Second.Event shows that a member's notify receives its own event, not the one that
  // was signalled.
  bool BothRan = Status == EFI_SUCCESS && First.Count == 1 && Second.Count == 1 && Second.Event == SecondEvent;

  // A closed member leaves the group: signalling the other runs only the other.
  EFI_STATUS CloseFirst = mProbeBootServices->CloseEvent(FirstEvent);
  Status = mProbeBootServices->SignalEvent(SecondEvent);
  Detail.Str("; after closing first: ").Status(Status).Str(", counts ").Dec(First.Count).Char('/').Dec(Second.Count);
  // The first count stays at 1 while the second goes from 1 to 2, giving 1/2 in the detail line.
  bool OnlySecond = CloseFirst == EFI_SUCCESS && Status == EFI_SUCCESS && First.Count == 1 && Second.Count == 2;
  EFI_STATUS CloseSecond = mProbeBootServices->CloseEvent(SecondEvent);
  ProbeCheck("BootServices.CreateEventEx.Group", BothRan && OnlySecond && CloseSecond == EFI_SUCCESS, Detail);
}

VOID RunEventChecks() {
  CheckSignalAndTpl();
  CheckGroup();
}

}  // extern "C"
