// Installed in the SMM handle database when the operating system takes over.
#pragma once
#include "Base.h"

// Boot services were exited.
inline constexpr EFI_GUID gSmmExitBootSignalProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};

// A legacy operating system was booted.
inline constexpr EFI_GUID gSmmLegacyBootSignalProtocolGuid = {
    0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}};
