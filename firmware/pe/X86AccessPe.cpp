// PE32+ image: the x86 seam is the real instructions.
#include "Library/X86Access.h"

extern "C" {

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// SI is cleared before CPUID and returned after it; RBX, RSI and the flags are
// saved and restored by hand, and EAX, ECX and EDX are declared clobbered.
UINT16 AsmCpuidDebuggerProbe(UINT32 Leaf, UINT32 SubLeaf, UINT32 Code) {
  UINT64 Result;
  __asm__ __volatile__(
      "pushfq\n\t"
      "pushq %%rbx\n\t"
      "pushq %%rsi\n\t"
      "movl %k[sub], %%ebx\n\t"
      "xorl %%esi, %%esi\n\t"
      "cpuid\n\t"
      "movzwq %%si, %[out]\n\t"
      "popq %%rsi\n\t"
      "popq %%rbx\n\t"
      "popfq\n\t"
      : [out] "=&D"(Result), "+a"(Leaf), "+c"(Code)
      : [sub] "r"(static_cast<UINT64>(SubLeaf))
      : "rdx", "memory");
  return static_cast<UINT16>(Result);
}

VOID CpuPause() { __asm__ __volatile__("pause"); }

}  // extern "C"
