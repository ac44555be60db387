// Driver images that come in a DXE driver file: the file's PE32 section, loaded by the PE
// loader, whether the dispatcher found the file in a volume or a user gave a stand-alone .ffs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "sim/image/DriverImage.h"

namespace sim {

// Loads the bytes of a PE32 section as a PE image named `name` in messages and reports. The
// linker map at `mapPath`, when it belongs to the image's link, names the image's data.
std::unique_ptr<DriverImage> LoadPe32Section(Platform& platform, std::span<const std::uint8_t> pe32,
                                             const std::string& name, const std::filesystem::path& mapPath,
                                             std::string& error,
                                             ImagePlacement placement = ImagePlacement::PlatformMemory);

// A stand-alone .ffs: read (at most dispatch::kDriverFileMaxBytes), checked as one written
// driver file, and its PE32 section loaded; the linker map is the one beside the file.
std::unique_ptr<DriverImage> LoadFfsImage(Platform& platform, const std::string& path, std::string& error,
                                          ImagePlacement placement = ImagePlacement::PlatformMemory);

}  // namespace sim
