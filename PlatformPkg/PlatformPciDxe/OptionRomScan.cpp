// Option ROM file scan. The firmware volume walk is not built yet: the registry stays empty.
#include "PlatformPciDxe.h"

extern "C" {

EFI_STATUS ScanOptionRomFiles() { return EFI_SUCCESS; }

}  // extern "C"
