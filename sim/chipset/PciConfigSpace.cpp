#include "sim/chipset/PciConfigSpace.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {
namespace {

std::uint64_t AllOnes(std::uint8_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

std::string LocationText(PciLocation at) {
  return fmt::format("{:04X}:{:02X}:{:02X}.{:X}", at.segment, at.bus, at.device, at.function);
}

}  // namespace

std::vector<std::uint8_t> PciPowerOnImage(const PciFunctionConfig& config) {
  std::vector<std::uint8_t> bytes(config.configSize < kPciConfigSize ? kPciConfigSize : config.configSize, 0);
  for (const auto& [offset, value] : config.powerOnBytes) {
    if (offset < bytes.size()) {
      bytes[offset] = value;
    }
  }
  // The named fields win over powerOnBytes: they are the function's identity.
  bytes[0x00] = static_cast<std::uint8_t>(config.vendorId);
  bytes[0x01] = static_cast<std::uint8_t>(config.vendorId >> 8);
  bytes[0x02] = static_cast<std::uint8_t>(config.deviceId);
  bytes[0x03] = static_cast<std::uint8_t>(config.deviceId >> 8);
  bytes[0x08] = config.revision;
  bytes[0x09] = config.classInterface;
  bytes[0x0A] = config.classSub;
  bytes[0x0B] = config.classBase;
  bytes[0x0E] = config.headerType;
  if ((config.headerType & 0x7F) == 1) {
    if (!config.powerOnBytes.contains(0x18)) {
      bytes[0x18] = config.bus;  // primary bus
    }
    bytes[0x19] = config.secondaryBus;
    bytes[0x1A] = config.subordinateBus;
  }
  return bytes;
}

PciConfigSpace::PciConfigSpace(const std::vector<PciFunctionConfig>& functions) {
  segments_.push_back({0, {}});
  segments_[0].busSlots.fill(-1);
  functions_.reserve(functions.size());
  for (const auto& config : functions) {
    const PciLocation at{config.bus, config.device, config.function, config.segment};
    if (config.device > 31 || config.function > 7) {
      throw std::invalid_argument(
          fmt::format("PCI function '{}' at device {} function {}: out of range", config.name, config.device,
                      config.function));
    }
    if (config.configSize != kPciConfigSize && config.configSize != kPciExtendedConfigSize) {
      throw std::invalid_argument(fmt::format("PCI function '{}' at {}: configuration size {} (256 or 4096)",
                                              config.name, LocationText(at), config.configSize));
    }
    Function function;
    function.at = at;
    function.powerOn = PciPowerOnImage(config);
    function.bytes = function.powerOn;
    function.readOnly.assign(config.configSize, 0);
    function.writeOneToClear.assign(config.configSize, 0);
    for (const auto& [offset, mask] : config.readOnlyMasks) {
      if (offset < config.configSize) function.readOnly[offset] = mask;
    }
    for (const auto& [offset, mask] : config.writeOneToClearMasks) {
      if (offset < config.configSize) function.writeOneToClear[offset] = mask;
    }
    // Only the header's first bytes are read-only by definition (PciConfigByteReadOnly).
    for (std::size_t offset = 0; offset < kPciHeaderReadOnlyEnd; ++offset) {
      if (PciConfigByteReadOnly(offset)) {
        function.readOnly[offset] = 0xFF;
        function.writeOneToClear[offset] = 0;
      }
    }
    functions_.push_back(std::move(function));
  }
  const auto byLocation = [](const Function& a, const Function& b) { return a.at < b.at; };
  if (!std::is_sorted(functions_.begin(), functions_.end(), byLocation)) {
    std::stable_sort(functions_.begin(), functions_.end(), byLocation);
  }
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    const PciLocation at = functions_[i].at;
    if (i > 0 && functions_[i - 1].at == at) {
      throw std::invalid_argument(fmt::format("two PCI functions at {}", LocationText(at)));
    }
    Segment* segment = nullptr;
    for (Segment& s : segments_) {
      if (s.number == at.segment) segment = &s;
    }
    if (segment == nullptr) {
      segment = &segments_.emplace_back();
      segment->number = at.segment;
      segment->busSlots.fill(-1);
    }
    if (segment->busSlots[at.bus] < 0) {
      segment->busSlots[at.bus] = static_cast<std::int32_t>(buses_.size());
      buses_.emplace_back().fill(-1);
    }
    buses_[segment->busSlots[at.bus]][at.device * 8u + at.function] = static_cast<std::int32_t>(i);
  }
}

std::size_t PciConfigSpace::SizeOf(PciLocation at) const {
  const std::int32_t index = IndexOf(at);
  return index < 0 ? kPciConfigSize : functions_[index].bytes.size();
}

std::int32_t PciConfigSpace::CheckedIndex(PciLocation at, std::uint16_t offset, std::uint8_t width) const {
  const std::int32_t index = IndexOf(at);
  const std::size_t size = index < 0 ? kPciConfigSize : functions_[index].bytes.size();
  if ((width != 1 && width != 2 && width != 4 && width != 8) || offset + width > size) {
    throw std::out_of_range(fmt::format("configuration access of {} bytes at 0x{:X} of {} ({} bytes)", width,
                                        offset, LocationText(at), size));
  }
  return index;
}

std::uint64_t PciConfigSpace::Read(PciLocation at, std::uint16_t offset, std::uint8_t width) const {
  const std::int32_t index = CheckedIndex(at, offset, width);
  if (index < 0) {
    return AllOnes(width);
  }
  const Function& found = functions_[index];
  std::uint64_t value = 0;
  for (std::uint8_t i = 0; i < width; ++i) {
    value |= std::uint64_t{found.bytes[offset + i]} << (8 * i);
  }
  return value;
}

void PciConfigSpace::Write(PciLocation at, std::uint16_t offset, std::uint8_t width, std::uint64_t value) {
  const std::int32_t index = CheckedIndex(at, offset, width);
  if (index < 0) {
    return;
  }
  Function& found = functions_[index];
  for (std::uint8_t i = 0; i < width; ++i) {
    const std::size_t at = offset + i;
    const auto written = static_cast<std::uint8_t>(value >> (8 * i));
    const std::uint8_t kept = found.readOnly[at];
    const std::uint8_t clears = found.writeOneToClear[at] & ~kept;
    const std::uint8_t plain = static_cast<std::uint8_t>(~kept & ~clears);
    const std::uint8_t old = found.bytes[at];
    found.bytes[at] =
        static_cast<std::uint8_t>((old & kept) | (written & plain) | (old & clears & static_cast<std::uint8_t>(~written)));
  }
}

void PciConfigSpace::PowerOff() {
  for (auto& function : functions_) {
    function.bytes = function.powerOn;
  }
}

std::span<const std::uint8_t> PciConfigSpace::Bytes(PciLocation at) const {
  const std::int32_t index = IndexOf(at);
  if (index < 0) {
    return {};
  }
  return functions_[index].bytes;
}

std::vector<PciLocation> PciConfigSpace::Locations() const {
  std::vector<PciLocation> locations;
  locations.reserve(functions_.size());
  for (const auto& function : functions_) {
    locations.push_back(function.at);
  }
  return locations;
}

std::vector<std::uint16_t> PciConfigSpace::Segments() const {
  std::vector<std::uint16_t> numbers;
  for (const Segment& segment : segments_) numbers.push_back(segment.number);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace sim
