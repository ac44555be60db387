// The board's firmware volumes as images, and their installation in board order.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/board/Board.h"
#include "sim/fv/FirmwareVolumes.h"

namespace sim {

inline constexpr EFI_GUID kFirstOptionRomFile = {
    0x9CBA9D12, 0xA029, 0x4366, {0xAB, 0x1E, 0x17, 0x2B, 0x81, 0x91, 0x47, 0x57}};
inline constexpr EFI_GUID kSecondOptionRomFile = {
    0x6C568B33, 0xE41D, 0x420D, {0x85, 0x91, 0xA0, 0x8B, 0xB0, 0x6B, 0x33, 0xFD}};

// The ROM bytes of one file. Throws std::runtime_error when the ROM file cannot be read or
// the builder refuses the images; the message names the file.
std::vector<std::uint8_t> BuildOptionRomFile(const OptionRomFileConfig& file);
// The size of the file's FFS file with the small header: more than fv::kFfs2MaxFileSize
// needs an FFS3 volume. Throws std::runtime_error as BuildOptionRomFile.
std::uint64_t BoardFileSize(const OptionRomFileConfig& file);
// The volume image: one freeform file per entry, holding a user interface section and the ROM
// as a raw section, then the driver files placed in it. Throws std::runtime_error as above, or
// for a malformed file GUID.
std::vector<std::uint8_t> BuildBoardVolume(const FirmwareVolumeConfig& volume,
                                           std::span<const DriverFileConfig* const> drivers = {});

// Installs, in board order, the board's volumes whose installAfterEntry equals `afterEntry`;
// a flash image entry installs each FFS volume it holds, in image order, at its place. A volume
// the parser rejects, what an image holds besides FFS volumes, and an image file that can no
// longer be read are left out and listed in volumes.Rejected().
void InstallBoardVolumes(FirmwareVolumes& volumes, const Board& board, bool afterEntry);

}  // namespace sim
