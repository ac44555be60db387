// A board: everything the platform is built from. The default board models the real platform;
// board files in JSON override it (see docs/board-format.md).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/rom/OptionRomBuilder.h"

namespace sim {

struct PciFunctionConfig {
  std::string name;
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::uint16_t vendorId = 0xFFFF;
  std::uint16_t deviceId = 0xFFFF;
  std::uint8_t revision = 0;
  std::uint8_t classBase = 0;
  std::uint8_t classSub = 0;
  std::uint8_t classInterface = 0;
  std::uint8_t headerType = 0;  // 0 device, 1 PCI-to-PCI bridge; bit 7 multi-function
  std::uint8_t secondaryBus = 0;    // type 1 only
  std::uint8_t subordinateBus = 0;  // type 1 only
  std::map<std::uint16_t, std::uint8_t> powerOnBytes;  // further power-on values by offset
};

// Platform components a board can leave out, so that tests reach the failure paths.
// Names: "root_bridge_io", "pci_io", "pi_pcd", "token_pcd", "variables", "smm_base2",
// "smm_communication", "smm_comm_region_table", "debug_output", "vault_handler",
// "amd_s3_handler", "amd_s3_comm_buffer", "firmware_volumes".
using ComponentSet = std::set<std::string>;
// The names above, the ones a board file's "omit" accepts; add a new component here.
inline const std::vector<std::string>& BoardComponentNames() {
  static const std::vector<std::string> names = {
      "root_bridge_io", "pci_io",         "pi_pcd",       "token_pcd",     "variables",
      "smm_base2",      "smm_communication", "smm_comm_region_table", "debug_output", "vault_handler",
      "amd_s3_handler", "amd_s3_comm_buffer", "firmware_volumes", "smm_image"};
  return names;
}

struct PcdSeed {
  std::optional<std::string> tokenSpace;  // GUID text; absent: TokenPcdProtocol's space
  std::uint64_t token = 0;
  std::uint64_t value = 0;
};

// A firmware file whose raw section is an option ROM: built from `images`, or read from the
// ROM image file at `romPath` (so a user can try images of their own).
struct OptionRomFileConfig {
  std::string guid;                       // the file's name, GUID text
  std::vector<RomImageSpec> images;       // in ROM order
  std::optional<std::string> romPath;
  std::optional<std::size_t> truncateTo;  // keep only this many bytes of the ROM
};

// A firmware volume; volumes get their handles in board order, those marked
// installAfterEntry only once the driver's entry has returned.
struct FirmwareVolumeConfig {
  std::string name;
  std::vector<OptionRomFileConfig> files;
  bool installAfterEntry = false;
  bool ffs3 = false;  // FFS3 file system instead of FFS2
};

// The built-in board's volumes: the integrated GPU's legacy display image in the first option
// ROM file, a revision-3 UEFI image for the GPU and two more IDs in the second.
std::vector<FirmwareVolumeConfig> DefaultFirmwareVolumes();

struct Board {
  std::string name = "default";
  std::vector<PciFunctionConfig> pci;
  std::map<std::uint64_t, std::uint32_t> mmio;  // 32-bit MMIO registers by address
  std::map<std::uint32_t, std::uint64_t> msrs;
  // AmdPlatformSetup contents; absent means the variable does not exist.
  std::optional<std::vector<std::uint8_t>> amdPlatformSetup;
  std::vector<PcdSeed> pcds;
  ComponentSet omit;
  // Debugger attached on the CPUID probe: it acknowledges every checkpoint.
  bool debuggerAttached = false;
  bool legacyBoot = false;
  std::vector<FirmwareVolumeConfig> firmwareVolumes = DefaultFirmwareVolumes();
};

Board DefaultBoard();

}  // namespace sim
