// ROM image files that a board names with "rom_path".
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

}  // namespace sim
