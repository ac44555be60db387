#include "sim/board/RomFile.h"

namespace sim {

std::filesystem::path ResolveRomPath(std::string_view given, const std::filesystem::path& boardDirectory) {
  std::filesystem::path rom(given);
  // An empty name stays empty, to be refused as such rather than found to be a directory.
  if (!rom.empty() && rom.is_relative() && !boardDirectory.empty()) rom = boardDirectory / rom;
  return rom;
}

InputFile ReadRomImageFile(const std::filesystem::path& path) {
  return ReadInputFile(path, "ROM image file", kRomImageFileMaxBytes);
}

InputFile ReadFirmwareImageFile(const std::filesystem::path& path) {
  return ReadInputFile(path, "firmware image file", kFirmwareImageFileMaxBytes);
}

}  // namespace sim
