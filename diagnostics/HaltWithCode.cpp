// Checkpoint codes: the code on the POST-code port, then, unless a debugger takes over,
// a display cycle that never ends.
#include "Diagnostics.h"
#include "Library/X86Access.h"

extern "C" {

UINT16 DebuggerAttached(UINT32 Code) {
  // A debugger that intercepts this leaf answers with SI nonzero; CPUID itself leaves SI alone.
  return AsmCpuidDebuggerProbe(kDebuggerProbeLeaf, kDebuggerProbeSubLeaf, Code);
}

VOID HaltWithCode(UINT32 Code) {
  IoWrite16(kHaltPort, kHaltPortValue);
  IoWrite32(kPostCodePort, Code);
  if (DebuggerAttached(Code) != 0) {
    return;
  }

  // The 0xDEAD marker and the code scroll through the port a byte at a time: six rotations
  // by 8 bits show them, and 16 more bring the register back to its start.
  UINT64 Display = (static_cast<UINT64>(kHaltPortValue) << 48) | (static_cast<UINT64>(Code) << 16);
  for (;;) {
    for (UINTN Step = 0; Step < kHaltDisplayValues; Step++) {
      Display = (Display << 8) | (Display >> 56);
      IoWrite32(kPostCodePort, static_cast<UINT32>(Display));
      PmTimerDelay(kHaltDisplayInterval);
    }
    Display = (Display << 16) | (Display >> 48);
  }
}

}  // extern "C"
