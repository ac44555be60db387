// The simulator's own reading of an option ROM section, independent of the driver's code: whether
// the option ROM scan can use the image (and if not, why), and which IDs it registers it under.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct RomInspection {
  std::optional<std::string> skipReason;  // set when the scan must skip the image
  std::size_t pcirOffset = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint8_t revision = 0;
  std::uint8_t classBase = 0;
  std::uint8_t classSub = 0;
  std::vector<std::uint16_t> deviceList;  // revision 3 and later, without the zero entry
  bool legacyDisplay = false;             // revision below 3, class 03/00
  bool rewritable = false;                // legacy display whose checksum byte may change

  // (vendor ID, device ID) pairs in the order the scan registers them; empty when skipped.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> registrations;
};

RomInspection InspectOptionRom(std::span<const std::uint8_t> section);

}  // namespace sim
