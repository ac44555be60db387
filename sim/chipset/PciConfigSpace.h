// Configuration space of the board's PCI functions: 256 bytes each, or 4096 for a function with
// PCI Express extended space, on one or more segments. The identification bytes are read-only,
// the board can make further bits read-only or write-one-to-clear, and PowerOff restores the
// power-on values.
#pragma once
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <span>
#include <vector>

#include "sim/board/Board.h"

namespace sim {

// Segment last, so that {bus, device, function} names a function of segment 0.
struct PciLocation {
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t segment = 0;
  bool operator==(const PciLocation&) const = default;
  auto operator<=>(const PciLocation& other) const {
    return std::tie(segment, bus, device, function) <=>
           std::tie(other.segment, other.bus, other.device, other.function);
  }
};

inline constexpr std::size_t kPciConfigSize = 256;           // conventional configuration space
inline constexpr std::size_t kPciExtendedConfigSize = 4096;  // with PCI Express extended space

// True for the bytes a write cannot change: Vendor/Device ID, Revision/Class code, Header Type.
constexpr bool PciConfigByteReadOnly(std::size_t offset) {
  return offset <= 0x03 || (offset >= 0x08 && offset <= 0x0B) || offset == 0x0E;
}
// No byte from here on is read-only by PciConfigByteReadOnly.
inline constexpr std::size_t kPciHeaderReadOnlyEnd = 0x10;
static_assert([] {
  for (std::size_t offset = kPciHeaderReadOnlyEnd; offset < 0x1000; ++offset) {
    if (PciConfigByteReadOnly(offset)) return false;
  }
  return true;
}());

// The `width` (1, 2, 4 or 8) bytes at `bytes` as a little-endian value, and a value stored so;
// a store keeps the low `width` bytes of the value.
inline std::uint64_t LoadLittleEndian(const std::uint8_t* bytes, std::uint8_t width) {
  static_assert(std::endian::native == std::endian::little);
  switch (width) {
    case 1: return bytes[0];
    case 2: { std::uint16_t value; std::memcpy(&value, bytes, 2); return value; }
    case 4: { std::uint32_t value; std::memcpy(&value, bytes, 4); return value; }
    default: { std::uint64_t value; std::memcpy(&value, bytes, 8); return value; }
  }
}
inline void StoreLittleEndian(std::uint8_t* bytes, std::uint8_t width, std::uint64_t value) {
  switch (width) {
    case 1: bytes[0] = static_cast<std::uint8_t>(value); break;
    case 2: { auto narrow = static_cast<std::uint16_t>(value); std::memcpy(bytes, &narrow, 2); break; }
    case 4: { auto narrow = static_cast<std::uint32_t>(value); std::memcpy(bytes, &narrow, 4); break; }
    default: std::memcpy(bytes, &value, 8); break;
  }
}

// The configSize bytes a function holds at power-on.
std::vector<std::uint8_t> PciPowerOnImage(const PciFunctionConfig& config);

class PciConfigSpace {
 public:
  // Throws std::invalid_argument for two functions at one location, a location out of range or
  // a configuration size other than 256 or 4096.
  explicit PciConfigSpace(const std::vector<PciFunctionConfig>& functions);

  // A location looked up once for several accesses (a protocol call of many elements); it
  // stays valid as long as the space does.
  struct Located {
    Located(PciLocation location, std::int32_t slot) : at(location), index(slot) {}
    PciLocation at;
    std::int32_t index;  // into functions_; -1: absent
    bool Present() const { return index >= 0; }
  };
  Located Locate(PciLocation at) const { return {at, IndexOf(at)}; }

  bool Present(PciLocation at) const { return IndexOf(at) >= 0; }
  // The function's configuration size; an absent function answers for the conventional 256.
  std::size_t SizeOf(PciLocation at) const { return SizeOf(Locate(at)); }
  std::size_t SizeOf(const Located& function) const {
    return function.index < 0 ? kPciConfigSize : functions_[function.index].size;
  }
  // Width 1, 2, 4 or 8 bytes, offset + width within the function's size (std::out_of_range
  // otherwise). Absent functions read all ones and drop writes; read-only bits keep their
  // value; a one written to a write-one-to-clear bit clears it.
  std::uint64_t Read(PciLocation at, std::uint16_t offset, std::uint8_t width) const {
    return Read(Locate(at), offset, width);
  }
  void Write(PciLocation at, std::uint16_t offset, std::uint8_t width, std::uint64_t value) {
    Write(Locate(at), offset, width, value);
  }
  std::uint64_t Read(const Located& function, std::uint16_t offset, std::uint8_t width) const;
  void Write(const Located& function, std::uint16_t offset, std::uint8_t width, std::uint64_t value);
  void PowerOff();
  // The function's configuration bytes as they stand (what reads answer); empty when absent.
  std::span<const std::uint8_t> Bytes(PciLocation at) const;
  std::vector<PciLocation> Locations() const;  // ascending segment, bus, device, function
  std::vector<std::uint16_t> Segments() const;  // segment 0 and every segment with a function, ascending

 private:
  // A function's planes of `size` bytes lie one after the other in storage_ from `base`: the
  // bytes as they stand, the power-on image, and for a function the board gives bit masks
  // (`masked`), the read-only and the write-one-to-clear masks. A function without them has
  // only the header's read-only bytes (kHeaderReadOnly), and no pages spent on masks.
  struct Function {
    PciLocation at;
    std::uint32_t size = 0;
    bool masked = false;
    std::size_t base = 0;
  };
  enum Plane : std::size_t { kBytes, kPowerOn, kReadOnly, kWriteOneToClear, kPlanes };
  static constexpr std::size_t kUnmaskedPlanes = kPowerOn + 1;
  // The read-only bits of the header by PciConfigByteReadOnly, for an access of up to 8 bytes
  // at any offset below kPciHeaderReadOnlyEnd.
  static constexpr std::array<std::uint8_t, kPciHeaderReadOnlyEnd + 8> kHeaderReadOnly = [] {
    std::array<std::uint8_t, kPciHeaderReadOnlyEnd + 8> bits{};
    for (std::size_t offset = 0; offset < kPciHeaderReadOnlyEnd; ++offset) {
      bits[offset] = PciConfigByteReadOnly(offset) ? 0xFF : 0x00;
    }
    return bits;
  }();
  std::uint8_t* PlaneOf(const Function& function, Plane plane) {
    return storage_.data() + function.base + plane * function.size;
  }
  const std::uint8_t* PlaneOf(const Function& function, Plane plane) const {
    return storage_.data() + function.base + plane * function.size;
  }
  // Device and function of one bus, to the index of its function in functions_ (-1: none).
  using BusSlots = std::array<std::int32_t, 32 * 8>;
  struct Segment {
    std::uint16_t number = 0;
    std::array<std::int32_t, 256> busSlots;  // bus number to its entry in buses_ (-1: no function)
  };

  // Index into functions_, or -1.
  std::int32_t IndexOf(PciLocation at) const {
    const Segment* segment = nullptr;
    for (const Segment& s : segments_) {
      if (s.number == at.segment) {
        segment = &s;
        break;
      }
    }
    if (segment == nullptr || at.device > 31 || at.function > 7) {
      return -1;
    }
    const std::int32_t bus = segment->busSlots[at.bus];
    if (bus < 0) {
      return -1;
    }
    return buses_[bus][at.device * 8u + at.function];
  }
  // How many planes a function of `config` keeps: the mask planes only when the board gives masks.
  static std::size_t PlanesOf(const PciFunctionConfig& config) {
    return config.readOnlyMasks.empty() && config.writeOneToClearMasks.empty() ? kUnmaskedPlanes : kPlanes;
  }
  void PlaceMasks(const PciFunctionConfig& config, const Function& function);
  void PlaceInBus(PciLocation at, std::size_t index);  // functions_[index] answers for `at`
  // Throws std::out_of_range unless the access fits the function.
  void Check(const Located& function, std::uint16_t offset, std::uint8_t width) const {
    if ((width != 1 && width != 2 && width != 4 && width != 8) || offset + width > SizeOf(function)) {
      RefuseAccess(function, offset, width);
    }
  }
  [[noreturn]] void RefuseAccess(const Located& function, std::uint16_t offset, std::uint8_t width) const;

  std::vector<Function> functions_;  // ascending location
  std::vector<std::uint8_t> storage_;  // the functions' planes
  std::vector<Segment> segments_;    // segment 0 first
  std::vector<BusSlots> buses_;
};

}  // namespace sim
