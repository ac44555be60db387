// DebugOutputProtocol: the platform's debug print service. Only its first member is used.
#pragma once
#include "Base.h"

inline constexpr EFI_GUID gDebugOutputProtocolGuid = {
    0x669ED5B1, 0x49A3, 0x4C59, {0x9D, 0x2D, 0x04, 0x32, 0xAD, 0x6C, 0xDB, 0x61}};

// Level is a bit mask; Format is NUL-terminated ASCII; Marker points at
// consecutive 8-byte slots holding the arguments in order.
typedef VOID(EFIAPI *DEBUG_OUTPUT_PRINT)(UINTN Level, const CHAR8 *Format, VA_LIST Marker);

struct DEBUG_OUTPUT_PROTOCOL {
  DEBUG_OUTPUT_PRINT Print;
};
static_assert(OFFSET_OF(DEBUG_OUTPUT_PROTOCOL, Print) == 0);
