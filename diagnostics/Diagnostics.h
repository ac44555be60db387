// Checkpoint codes on the POST ports, debug messages through the platform's print
// service, and busy-waits paced by the ACPI PM timer.
#pragma once
#include "Uefi/Uefi.h"

// The level of every message this image prints.
inline constexpr UINTN AmdS3LogLevel = 0x0004000000000000ULL;

// Ports and the debugger probe.
inline constexpr UINT16 kHaltPort = 0xE0;
inline constexpr UINT16 kHaltPortValue = 0xDEAD;
inline constexpr UINT16 kPostCodePort = 0x80;
inline constexpr UINT16 kPmTimerPort = 0x408;
inline constexpr UINT32 kDebuggerProbeLeaf = 0xBACCD00B;
inline constexpr UINT32 kDebuggerProbeSubLeaf = 2;

// 2.5 s at 3.579545 MHz between two values of the halt display.
inline constexpr UINT32 kHaltDisplayInterval = 0x888C7E;
// No wait segment is longer than this, so a difference to its target stays below bit 23.
inline constexpr UINT32 kPmTimerSegmentShift = 22;
inline constexpr UINT32 kPmTimerSegmentTicks = 1U << kPmTimerSegmentShift;
inline constexpr UINT32 kPmTimerCountMask = 0xFFFFFF;
inline constexpr UINT32 kPmTimerPassedBit = 1U << 23;
inline constexpr UINTN kHaltDisplayValues = 6;

extern "C" {
// Returns only when an attached hardware debugger acknowledges the code.
VOID HaltWithCode(UINT32 Code);
UINT16 DebuggerAttached(UINT32 Code);
// Arguments reach the print service as consecutive 8-byte slots.
VOID EFIAPI LogMessage(UINTN Level, const CHAR8 *Format, ...);
VOID PmTimerDelay(UINT32 Ticks);
}
