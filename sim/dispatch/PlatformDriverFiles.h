// Driver files the platform starts by itself: a file of such a name carries no PE32 image,
// and its start is the platform installing what that driver would install.
#pragma once
#include <cstdint>
#include <vector>

#include "Base.h"
#include "sim/dispatch/DriverFile.h"

namespace sim::dispatch {

// The platform's PCD driver: its start installs EFI_PCD_PROTOCOL and TokenPcdProtocol over
// the platform's settings store, each unless installed already. A board that omits "pi_pcd"
// and "token_pcd" and places this file gets its PCD protocols only once the file starts.
// {C0A7E6B2-4D1F-4E83-9B5A-2F6D8E1C3A70}
inline constexpr EFI_GUID kPlatformPcdDriverFileGuid = {
    0xC0A7E6B2, 0x4D1F, 0x4E83, {0x9B, 0x5A, 0x2F, 0x6D, 0x8E, 0x1C, 0x3A, 0x70}};
inline constexpr char16_t kPlatformPcdDriverUiName[] = u"PlatformPcdDxe";

// Whether the platform starts `file` itself: its name is one of the platform's drivers and it
// carries no image of its own.
bool IsPlatformDriverFile(const DriverFile& file);

// The platform's PCD driver as a stand-alone .ffs: DXE_DEPEX TRUE and a user-interface name.
std::vector<std::uint8_t> BuildPlatformPcdDriverFile();

}  // namespace sim::dispatch
