// Configuration space of the board's PCI functions: 256 bytes each, with the identification
// bytes read-only and power-on values restored on PowerOff.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <vector>

#include "sim/board/Board.h"

namespace sim {

struct PciLocation {
  std::uint8_t bus = 0, device = 0, function = 0;
  auto operator<=>(const PciLocation&) const = default;
};

inline constexpr std::size_t kPciConfigSize = 256;

// True for the bytes a write cannot change: Vendor/Device ID, Revision/Class code, Header Type.
constexpr bool PciConfigByteReadOnly(std::size_t offset) {
  return offset <= 0x03 || (offset >= 0x08 && offset <= 0x0B) || offset == 0x0E;
}

// The 256 bytes a function holds at power-on.
std::array<std::uint8_t, kPciConfigSize> PciPowerOnImage(const PciFunctionConfig& config);

class PciConfigSpace {
 public:
  // Throws std::invalid_argument for two functions at one location or a location out of range.
  explicit PciConfigSpace(const std::vector<PciFunctionConfig>& functions);

  bool Present(PciLocation at) const { return IndexOf(at) >= 0; }
  // Width 1, 2, 4 or 8 bytes, offset + width within the 256 bytes (std::out_of_range otherwise).
  // Absent functions read all ones and drop writes; read-only bytes keep their value.
  std::uint64_t Read(PciLocation at, std::uint16_t offset, std::uint8_t width) const;
  void Write(PciLocation at, std::uint16_t offset, std::uint8_t width, std::uint64_t value);
  void PowerOff();
  std::vector<PciLocation> Locations() const;  // ascending bus, device, function

 private:
  struct Function {
    PciLocation at;
    std::array<std::uint8_t, kPciConfigSize> bytes{};
    std::array<std::uint8_t, kPciConfigSize> powerOn{};
  };
  // Device and function of one bus, to the index of its function in functions_ (-1: none).
  using BusSlots = std::array<std::int32_t, 32 * 8>;

  // Index into functions_, or -1.
  std::int32_t IndexOf(PciLocation at) const {
    const std::int32_t bus = busSlots_[at.bus];
    if (bus < 0 || at.device > 31 || at.function > 7) {
      return -1;
    }
    return buses_[bus][at.device * 8u + at.function];
  }

  std::vector<Function> functions_;  // ascending location
  std::array<std::int32_t, 256> busSlots_;  // bus number to its entry in buses_ (-1: no function)
  std::vector<BusSlots> buses_;
};

}  // namespace sim
