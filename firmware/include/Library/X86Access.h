// The x86 access seam: every port, MMIO, MSR and CPUID access of the image goes through these.
// In the PE32+ image they are the real instructions; in the host image they reach the
// platform through the seam table that the image loader binds.
#pragma once
#include "Base.h"

extern "C" {
UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);
UINT32 MmioRead32(UINTN Address);
UINT64 AsmReadMsr64(UINT32 Index);
// CPUID with EAX = Leaf, EBX = SubLeaf, ECX = Code and SI cleared; returns SI afterwards.
// Every other register and the flags are preserved.
UINT16 AsmCpuidDebuggerProbe(UINT32 Leaf, UINT32 SubLeaf, UINT32 Code);
VOID CpuPause();
}
