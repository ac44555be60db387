// The option ROM part of the report, from what the platform observed: the GetPciRom answers
// (bytes, digest, PCI data structure IDs, the section they came from), the sections the
// volumes handed out, the volumes refused, and the driver's registry where the image gives
// a view of it (sim/image/DriverStateView).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base.h"
#include "sim/image/DriverStateView.h"
#include "sim/report/BootReport.h"

namespace sim {

class FirmwareVolumes;
class DriverImage;
class PhysicalMemory;
struct RomRequest;

// What a GetPciRom answer handed out, copied when the bus driver received it.
struct HandedOutRom {
  std::vector<std::uint8_t> bytes;
};

// The SHA-256 digests of one report's contents: the answers mostly hand out the bytes of a
// section, and every scan reads the same sections again, so each distinct content is
// digested once. The bytes must outlive the digests.
class ContentDigests {
 public:
  std::string Of(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::pair<std::span<const std::uint8_t>, std::string>> known_;
};

// One answer as the report shows it: the source section is the read whose bytes are closest
// to the bytes handed out among the reads of the same size.
RomAnswerReport RomAnswerOf(const RomRequest& request, const HandedOutRom& handed, const FirmwareVolumes& volumes,
                            ContentDigests& digests);

OptionRomsReport OptionRomsOf(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes,
                              ContentDigests& digests);

// The driver's registry with, for each entry, the scan run that added it, counted over the
// runs that read a section (1 = first). Option ROM tests use it to check the scan.
struct RegistryEntryView : RegistryEntryState {
  unsigned generation = 0;
};
struct RegistryView {
  std::vector<RegistryEntryView> entries;
  std::optional<std::string> error;  // unavailable for this image, or a bad link ended the walk
};
RegistryView ReadOptionRomRegistry(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes);
const RegistryEntryView* FindRegistryEntry(const RegistryView& registry, std::uint64_t romImage,
                                           std::uint16_t vendorId, std::uint16_t deviceId);

// The option ROM tests' view: {registry [{file, vendor_id, device_id, size, generation}],
// skipped [{file, reason, generation}], rejected_volumes [{volume, reason}]}, where the
// reasons are the simulator's own reading of each section read (sim/rom/OptionRomInspector).
nlohmann::json OptionRomsJson(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes);

// The SHA-256 digest as 64 lowercase hex digits.
std::string Sha256Text(std::span<const std::uint8_t> bytes);

}  // namespace sim
