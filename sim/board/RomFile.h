// Files that a board names: ROM image files ("rom_path") and flash images ("image").
#pragma once
#include <filesystem>
#include <string_view>

#include "sim/base/InputFile.h"

namespace sim {

// A relative path is taken from the board file's directory (when that is empty, from the
// working directory); an empty path stays empty.
std::filesystem::path ResolveRomPath(std::string_view given, const std::filesystem::path& boardDirectory);

// The whole file, of at most kRomImageFileMaxBytes; the error names it as a "ROM image file".
InputFile ReadRomImageFile(const std::filesystem::path& path);

// A flash image or a single volume file: the 4 MiB OVMF images, the 16 or 32 MiB flash parts of
// machines, with room to spare.
inline constexpr std::uint64_t kFirmwareImageFileMaxBytes = 64ull << 20;
// The whole file, of at most kFirmwareImageFileMaxBytes, named as a "firmware image file".
InputFile ReadFirmwareImageFile(const std::filesystem::path& path);

}  // namespace sim
