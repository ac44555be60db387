// An event whose notify function runs at every installation of the DXE-SMM
// ready-to-lock protocol, and once right away.
#include "Library/FirmwareServices.h"
#include "Protocol/SmmReadyToLock.h"

extern "C" {

EFI_EVENT CreateReadyToLockNotify(EFI_EVENT_NOTIFY NotifyFunction, VOID **Registration) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, NULL, &Event);
  if (EFI_ERROR(Status)) {
    // Without an event there is nothing to register or signal.
    return NULL;
  }
  (VOID)mBootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, Event, Registration);
  (VOID)mBootServices->SignalEvent(Event);
  return Event;
}

}  // extern "C"
