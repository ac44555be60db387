// The option ROM part of the report: the driver's registry as it stands in a loaded image,
// and the images the scan skipped, with reasons the simulator derives from the same bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base.h"

namespace sim {

class FirmwareVolumes;
class DriverImage;
class PhysicalMemory;

struct RegistryEntryView {
  EFI_GUID file{};
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint64_t romImage = 0;
  std::uint64_t romSize = 0;
  // The scan run that added the entry, counted over the runs that read a section (1 = first).
  unsigned generation = 0;
};

struct RegistryView {
  std::vector<RegistryEntryView> entries;  // in list order
  std::optional<std::string> error;        // a list link outside platform memory ended the walk
};

// Walks mOptionRomList of the image. Links are checked against platform memory before use.
RegistryView ReadOptionRomRegistry(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes);

// The registry entry a GetPciRom answer came from: the first entry with that image address
// and those IDs, or nullptr.
const RegistryEntryView* FindRegistryEntry(const RegistryView& registry, std::uint64_t romImage,
                                           std::uint16_t vendorId, std::uint16_t deviceId);

// option_roms {registry [{file, vendor_id, device_id, size, generation}],
//              skipped [{file, reason, generation}], rejected_volumes [{volume, reason}]}
nlohmann::json OptionRomsJson(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes);

}  // namespace sim
