// PlatformPciNullProtocol: a static instance whose services ignore their arguments.
#include "Protocol/PlatformPciNull.h"
#include "Uefi/Status.h"

extern "C" {

static EFI_STATUS EFIAPI NullServiceSuccess() { return EFI_SUCCESS; }
static EFI_STATUS EFIAPI NullServiceUnsupported() { return EFI_UNSUPPORTED; }

PLATFORM_PCI_NULL_PROTOCOL mPlatformPciNullProtocol = {
    1,
    {NullServiceSuccess, NullServiceUnsupported, NullServiceUnsupported, NullServiceUnsupported,
     NullServiceUnsupported},
};

}  // extern "C"
