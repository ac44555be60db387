#include "sim/chipset/PciConfigSpace.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {
namespace {

void CheckAccess(std::uint16_t offset, std::uint8_t width) {
  if ((width != 1 && width != 2 && width != 4 && width != 8) || offset + width > kPciConfigSize) {
    throw std::out_of_range(fmt::format("configuration access of {} bytes at 0x{:X}", width, offset));
  }
}

std::uint64_t AllOnes(std::uint8_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

}  // namespace

std::array<std::uint8_t, kPciConfigSize> PciPowerOnImage(const PciFunctionConfig& config) {
  std::array<std::uint8_t, kPciConfigSize> bytes{};
  for (const auto& [offset, value] : config.powerOnBytes) {
    if (offset < kPciConfigSize) {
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
  busSlots_.fill(-1);
  for (const auto& config : functions) {
    if (config.device > 31 || config.function > 7) {
      throw std::invalid_argument(
          fmt::format("PCI function '{}' at device {} function {}: out of range", config.name, config.device,
                      config.function));
    }
    Function function;
    function.at = PciLocation{config.bus, config.device, config.function};
    function.powerOn = PciPowerOnImage(config);
    function.bytes = function.powerOn;
    functions_.push_back(function);
  }
  std::stable_sort(functions_.begin(), functions_.end(),
                   [](const Function& a, const Function& b) { return a.at < b.at; });
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    const PciLocation at = functions_[i].at;
    if (i > 0 && functions_[i - 1].at == at) {
      throw std::invalid_argument(fmt::format("two PCI functions at {:02X}:{:02X}.{:X}", at.bus, at.device,
                                              at.function));
    }
    if (busSlots_[at.bus] < 0) {
      busSlots_[at.bus] = static_cast<std::int32_t>(buses_.size());
      buses_.emplace_back().fill(-1);
    }
    buses_[busSlots_[at.bus]][at.device * 8u + at.function] = static_cast<std::int32_t>(i);
  }
}

std::uint64_t PciConfigSpace::Read(PciLocation at, std::uint16_t offset, std::uint8_t width) const {
  CheckAccess(offset, width);
  const std::int32_t index = IndexOf(at);
  if (index < 0) {
    return AllOnes(width);
  }
  const Function* found = &functions_[index];
  std::uint64_t value = 0;
  for (std::uint8_t i = 0; i < width; ++i) {
    value |= std::uint64_t{found->bytes[offset + i]} << (8 * i);
  }
  return value;
}

void PciConfigSpace::Write(PciLocation at, std::uint16_t offset, std::uint8_t width, std::uint64_t value) {
  CheckAccess(offset, width);
  const std::int32_t index = IndexOf(at);
  if (index < 0) {
    return;
  }
  Function* found = &functions_[index];
  for (std::uint8_t i = 0; i < width; ++i) {
    if (!PciConfigByteReadOnly(offset + i)) {
      found->bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
}

void PciConfigSpace::PowerOff() {
  for (auto& function : functions_) {
    function.bytes = function.powerOn;
  }
}

std::vector<PciLocation> PciConfigSpace::Locations() const {
  std::vector<PciLocation> locations;
  locations.reserve(functions_.size());
  for (const auto& function : functions_) {
    locations.push_back(function.at);
  }
  return locations;
}

}  // namespace sim
