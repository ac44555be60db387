// The firmware file that ships the driver: its name, its dependency expression and its
// sections around the PE32+ image (docs/driver-file.md).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "Base.h"
#include "sim/dispatch/Depex.h"
#include "sim/fv/VolumeBuilder.h"

namespace sim::dispatch {

// {5B1D7C3E-9A42-4F6D-8E21-3C7A0B9F6D14}
inline constexpr EFI_GUID kPlatformPciDxeFileGuid = {
    0x5B1D7C3E, 0x9A42, 0x4F6D, {0x8E, 0x21, 0x3C, 0x7A, 0x0B, 0x9F, 0x6D, 0x14}};
inline constexpr char16_t kPlatformPciDxeUiName[] = u"PlatformPciDxe";
inline constexpr std::uint16_t kPlatformPciDxeBuildNumber = 1;
inline constexpr char16_t kPlatformPciDxeVersion[] = u"1.0";

// Both PCD protocols: the library initialisers call through them before the entry runs.
std::vector<DepexInstruction> PlatformPciDxeDepex();

fv::FileSpec PlatformPciDxeFileSpec(std::span<const std::uint8_t> peImage);

// The stand-alone .ffs of the image.
std::vector<std::uint8_t> BuildPlatformPciDxeFile(std::span<const std::uint8_t> peImage);

}  // namespace sim::dispatch
