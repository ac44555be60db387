/*
 * Turns a stand-alone driver file into a loaded PE image. The file is read up to a size limit,
 * parsed, and checked for the driver type and a PE32 section before its bytes reach the PE loader.
 * Each failed step sets `error` and returns nullptr, so no later step runs.
 */
#include "sim/image/FfsImage.h"

#include "sim/base/InputFile.h"
#include "sim/dispatch/DriverFile.h"
#include "sim/image/PeImage.h"

namespace sim {

std::unique_ptr<DriverImage> LoadPe32Section(Platform& platform, std::span<const std::uint8_t> pe32,
                                             const std::string& name, const std::filesystem::path& mapPath,
                                             std::string& error, ImagePlacement placement) {
  auto image = PeImage::LoadBytes(platform, pe32, name, error, placement);
  // The map is read only once an image exists, and its outcome is not checked here, so it does not
  // decide whether the load succeeds.
  if (image) image->ReadLinkerMap(mapPath, pe32);
  return image;
}

std::unique_ptr<DriverImage> LoadFfsImage(Platform& platform, const std::string& path, std::string& error,
                                          ImagePlacement placement) {
  InputFile file = ReadInputFile(path, "driver file", dispatch::kDriverFileMaxBytes);
  if (!file.Ok()) {
    error = file.error;
    return nullptr;
  }
  dispatch::FfsRead read = dispatch::ReadFfsFile(file.bytes, "'" + path + "'");
  if (!read.Ok()) {
    error = read.error + " (not a firmware file the platform can load)";
    return nullptr;
  }
  if (read.file.type != dispatch::kFileTypeDriver) {
    error = "'" + path + "' is a firmware file of type " + std::to_string(read.file.type) +
            ", not a DXE driver (7)";
    return nullptr;
  }
  if (!read.file.pe32) {
    error = "'" + path + "' is a driver file without a PE32 section: it holds no image to load";
    return nullptr;
  }
  // Only the extension changes: "out/Driver.ffs" looks for "out/Driver.map".
  return LoadPe32Section(platform, *read.file.pe32, path, std::filesystem::path(path).replace_extension(".map"),
                         error, placement);
}

}  // namespace sim
