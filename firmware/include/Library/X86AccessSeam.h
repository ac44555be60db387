// The table through which the host image's x86 accesses reach the platform.
// The image exports one pointer to it under the name "gX86AccessSeam"; the
// loader sets it before the entry point runs.
#pragma once
#include "Base.h"

struct X86_ACCESS_SEAM {
  UINT32(EFIAPI *IoRead)(UINT16 Port, UINT8 Width);  // Width in bytes: 1, 2 or 4
  VOID(EFIAPI *IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32(EFIAPI *MmioRead32)(UINT64 Address);
  UINT64(EFIAPI *ReadMsr)(UINT32 Index);
  UINT16(EFIAPI *CpuidDebuggerProbe)(UINT32 Eax, UINT32 Ebx, UINT32 Ecx);
  VOID(EFIAPI *Pause)();
};

#define X86_ACCESS_SEAM_SYMBOL "gX86AccessSeam"
