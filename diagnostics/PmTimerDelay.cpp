// Busy-wait on the ACPI PM timer: port reads and pause only, so it works at any TPL and
// inside the halt display.
#include "Diagnostics.h"
#include "Library/X86Access.h"

extern "C" {

VOID PmTimerDelay(UINT32 Ticks) {
  UINT32 Segments = (Ticks >> kPmTimerSegmentShift) + 1;
  UINT32 Length = Ticks & (kPmTimerSegmentTicks - 1);
  for (UINT32 Segment = 0; Segment < Segments; Segment++) {
    UINT32 Target = (IoRead32(kPmTimerPort) & kPmTimerCountMask) + Length;
    // Bit 23 of the difference depends only on the low 24 bits, so the 24-bit wrap and
    // 32-bit timers are both handled.
    while (((Target - IoRead32(kPmTimerPort)) & kPmTimerPassedBit) == 0) {
      CpuPause();
    }
    Length = kPmTimerSegmentTicks;
  }
}

}  // extern "C"
