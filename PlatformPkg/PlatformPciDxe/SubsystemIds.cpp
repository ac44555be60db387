// Subsystem ID programming of the integrated devices. Not built yet: no register is written.
#include "PlatformPciDxe.h"

extern "C" {

EFI_STATUS ProgramSubsystemIds() { return EFI_SUCCESS; }

}  // extern "C"
