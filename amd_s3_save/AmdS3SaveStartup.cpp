// AMD S3 save table set-up and teardown. Not built yet; its places in the chain are kept.
#include "Library/ImageChain.h"

extern "C" {

EFI_STATUS AmdS3SaveInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return EFI_SUCCESS;
}

VOID AmdS3SaveFini() {}

}  // extern "C"
