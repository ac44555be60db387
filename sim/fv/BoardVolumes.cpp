/*
 * Turns the board's configuration into firmware volume images and installs them.
 * InstallBoardVolumes picks the entries of one installation phase; an entry with an image path is
 * read from disk, and the others go through BuildBoardVolume, which wraps each option ROM in an
 * FFS file and appends the drivers placed in that volume. Build errors leave as
 * std::runtime_error, whereas an unreadable image file is only noted in the volumes object.
 */
#include "sim/fv/BoardVolumes.h"

#include <stdexcept>

#include "sim/board/RomFile.h"
#include "sim/dispatch/DriverFile.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/base/GuidNames.h"

namespace sim {

// One option ROM per volume. Both specs name device 0x1636, the legacy one as its own ID and the
// EFI one through its device list.
std::vector<FirmwareVolumeConfig> DefaultFirmwareVolumes() {
  RomImageSpec gpuLegacy;
  gpuLegacy.codeType = RomCodeType::Legacy;
  gpuLegacy.vendorId = 0x1002;
  gpuLegacy.deviceId = 0x1636;
  gpuLegacy.revision = 0;
  gpuLegacy.classBase = 0x03;
  gpuLegacy.classSub = 0x00;
  gpuLegacy.codeSize = 0x400;
  gpuLegacy.checksumOffset = 0x21;  // where this platform's display images keep it

  RomImageSpec gpuUefi;
  gpuUefi.codeType = RomCodeType::Efi;
  gpuUefi.vendorId = 0x1002;
  gpuUefi.deviceId = 0x1638;
  gpuUefi.revision = 3;
  gpuUefi.classBase = 0x03;
  gpuUefi.classSub = 0x00;
  gpuUefi.deviceList = {0x1636, 0x1638, 0x164C};
  gpuUefi.codeSize = 0x600;

  FirmwareVolumeConfig main;
  main.name = "main";
  main.files = {{GuidText(kFirstOptionRomFile), {gpuLegacy}, std::nullopt, std::nullopt}};
  FirmwareVolumeConfig roms;
  roms.name = "option-roms";
  roms.files = {{GuidText(kSecondOptionRomFile), {gpuUefi}, std::nullopt, std::nullopt}};
  return {main, roms};
}

std::vector<std::uint8_t> BuildOptionRomFile(const OptionRomFileConfig& file) {
  std::vector<std::uint8_t> rom;
  // A ROM path wins over the configured images, which are then not looked at.
  if (file.romPath) {
    auto read = ReadRomImageFile(*file.romPath);
    if (!read.Ok()) throw std::runtime_error(read.error);
    rom = std::move(read.bytes);
  } else {
    try {
      rom = BuildOptionRom(file.images);
    } catch (const std::invalid_argument& error) {
      throw std::runtime_error("option ROM of file " + file.guid + ": " + error.what());
    }
  }
  // Truncation only shortens: 0x600 bytes with truncateTo 0x200 become 0x200, while a limit of
  // 0x800 leaves them alone, where resize would have padded with zeros. ROMs read from a file are
  // cut too.
  if (file.truncateTo && *file.truncateTo < rom.size()) rom.resize(*file.truncateTo);
  return rom;
}

namespace {

// Leaves the FFS name at its default. The size does not depend on it, so BoardFileSize needs no
// valid GUID; BuildBoardVolume fills it in.
fv::FileSpec BoardFile(const OptionRomFileConfig& file) {
  fv::FileSpec ffs;
  ffs.sections = {fv::UserInterfaceSection(u"OptionRom"), fv::RawSection(BuildOptionRomFile(file))};
  return ffs;
}

}  // namespace

std::uint64_t BoardFileSize(const OptionRomFileConfig& file) { return fv::SmallHeaderFileSize(BoardFile(file)); }

std::vector<std::uint8_t> BuildBoardVolume(const FirmwareVolumeConfig& volume,
                                           std::span<const DriverFileConfig* const> drivers) {
  fv::VolumeSpec spec;
  if (volume.ffs3) spec.fileSystem = fv::kFfs3FileSystemGuid;
  for (const OptionRomFileConfig& file : volume.files) {
    fv::FileSpec ffs = BoardFile(file);
    if (!ParseGuid(file.guid, ffs.name)) {
      throw std::runtime_error("volume '" + volume.name + "': file GUID '" + file.guid + "' is malformed");
    }
    spec.files.push_back(std::move(ffs));
  }
  for (const DriverFileConfig* driver : drivers) {
    dispatch::FfsRead read = dispatch::ReadFfsFile(driver->bytes, driver->ffs);
    if (!read.Ok()) throw std::runtime_error("volume '" + volume.name + "': " + read.error);
    spec.files.push_back(std::move(read.spec));
  }
  try {
    return fv::BuildVolume(spec);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error("volume '" + volume.name + "': " + error.what());
  }
}

// A build error propagates from here and ends the loop, with the volumes before it already
// installed.
void InstallBoardVolumes(FirmwareVolumes& volumes, const Board& board, bool afterEntry) {
  for (std::size_t i = 0; i < board.firmwareVolumes.size(); ++i) {
    const FirmwareVolumeConfig& volume = board.firmwareVolumes[i];
    if (volume.installAfterEntry != afterEntry) continue;
    if (volume.imagePath) {
      // Checked when the board was loaded; read again, as it may have changed since.
      InputFile file = ReadFirmwareImageFile(*volume.imagePath);
      if (!file.Ok()) {
        volumes.Reject(volume.name, file.error);
        continue;
      }
      (void)volumes.InstallImage(volume.name, file.bytes);
      continue;
    }
    std::vector<const DriverFileConfig*> drivers;
    // driver.volume indexes board.firmwareVolumes as a whole, not just the entries of this phase,
    // so it is compared with i itself.
    for (const DriverFileConfig& driver : board.drivers) {
      if (driver.volume == i) drivers.push_back(&driver);
    }
    (void)volumes.Install(volume.name, BuildBoardVolume(volume, drivers));
  }
}

}  // namespace sim
