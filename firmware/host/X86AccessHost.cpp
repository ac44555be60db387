// Host image: the x86 seam forwards every access to the platform's seam table,
// which the image loader binds before the entry point runs.
#include "Library/X86Access.h"
#include "Library/X86AccessSeam.h"

extern "C" {

__attribute__((visibility("default"))) X86_ACCESS_SEAM *gX86AccessSeam;

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(gX86AccessSeam->IoRead(Port, 1)); }
UINT16 IoRead16(UINT16 Port) { return static_cast<UINT16>(gX86AccessSeam->IoRead(Port, 2)); }
UINT32 IoRead32(UINT16 Port) { return gX86AccessSeam->IoRead(Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { gX86AccessSeam->IoWrite(Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { gX86AccessSeam->IoWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { gX86AccessSeam->IoWrite(Port, 4, Value); }
UINT32 MmioRead32(UINTN Address) { return gX86AccessSeam->MmioRead32(Address); }
UINT64 AsmReadMsr64(UINT32 Index) { return gX86AccessSeam->ReadMsr(Index); }
UINT16 AsmCpuidDebuggerProbe(UINT32 Leaf, UINT32 SubLeaf, UINT32 Code) {
  return gX86AccessSeam->CpuidDebuggerProbe(Leaf, SubLeaf, Code);
}
VOID CpuPause() { gX86AccessSeam->Pause(); }

}  // extern "C"
