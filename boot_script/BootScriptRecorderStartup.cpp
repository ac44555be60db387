// Recorder start-up and shutdown. The recorder is not built yet; its places in the chain are kept.
#include "Library/ImageChain.h"

extern "C" {

EFI_STATUS BootScriptRecorderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return EFI_SUCCESS;
}

VOID BootScriptRecorderFini() {}

}  // extern "C"
