// Debug messages through the platform's print service, looked up afresh for every message.
#include "Diagnostics.h"
#include "Library/FirmwareServices.h"
#include "Protocol/DebugOutput.h"

extern "C" {

VOID EFIAPI LogMessage(UINTN Level, const CHAR8 *Format, ...) {
  DEBUG_OUTPUT_PROTOCOL *DebugOutput = NULL;
  EFI_STATUS Status =
      mBootServices->LocateProtocol(&gDebugOutputProtocolGuid, NULL, reinterpret_cast<VOID **>(&DebugOutput));
  if (EFI_ERROR(Status) || DebugOutput == NULL) {
    // No print service yet: the message is dropped.
    return;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugOutput->Print(Level, Format, Marker);
  VA_END(Marker);
}

}  // extern "C"
