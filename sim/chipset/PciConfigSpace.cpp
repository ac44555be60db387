/*
 * Builds the configuration space once from the board's function list, then serves accesses by
 * location. The constructor validates and sorts the functions, lays their planes end to end in
 * storage_, and fills the lookup chain from segments_ through buses_ to functions_. An access
 * follows that chain to an index, is checked against the function's size, and works on the current
 * bytes, with the masks deciding what a write may change. After construction Write and PowerOff
 * alter bytes in storage_ but never resize it, so each function's base stays good.
 */
#include "sim/chipset/PciConfigSpace.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {
namespace {

// Width 8 is taken apart because shifting a 64-bit value by 64 is undefined; width 2 gives 0xFFFF.
std::uint64_t AllOnes(std::uint8_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

std::string LocationText(PciLocation at) {
  return fmt::format("{:04X}:{:02X}:{:02X}.{:X}", at.segment, at.bus, at.device, at.function);
}

// The power-on image of `config` into `bytes` (its configuration size, zeroed).
void FillPowerOnImage(const PciFunctionConfig& config, std::span<std::uint8_t> bytes) {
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
  // Bit 7 of the header type marks a multi-function device, so it is masked off: 0x81 is still a
  // type 1 header, a PCI-to-PCI bridge.
  if ((config.headerType & 0x7F) == 1) {
    // Only the primary bus number yields to powerOnBytes; the secondary and subordinate numbers
    // below overwrite whatever was given there.
    if (!config.powerOnBytes.contains(0x18)) {
      bytes[0x18] = config.bus;  // primary bus
    }
    bytes[0x19] = config.secondaryBus;
    bytes[0x1A] = config.subordinateBus;
  }
}

}  // namespace

std::vector<std::uint8_t> PciPowerOnImage(const PciFunctionConfig& config) {
  // A smaller configSize is raised to 256 here, so the fixed header offsets written by
  // FillPowerOnImage exist.
  std::vector<std::uint8_t> bytes(config.configSize < kPciConfigSize ? kPciConfigSize : config.configSize, 0);
  FillPowerOnImage(config, bytes);
  return bytes;
}

PciConfigSpace::PciConfigSpace(const std::vector<PciFunctionConfig>& functions) {
  // Segment 0 is there even for a board without functions, and Segments() therefore lists it.
  segments_.push_back({0, {}});
  segments_[0].busSlots.fill(-1);
  // Checked in board order, then placed in location order.
  std::vector<const PciFunctionConfig*> placed;
  placed.reserve(functions.size());
  std::size_t storageSize = 0;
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
    placed.push_back(&config);
    storageSize += PlanesOf(config) * config.configSize;
  }
  const auto locationOf = [](const PciFunctionConfig* config) {
    return PciLocation{config->bus, config->device, config->function, config->segment};
  };
  const auto byLocation = [&](const PciFunctionConfig* a, const PciFunctionConfig* b) {
    return locationOf(a) < locationOf(b);
  };
  if (!std::is_sorted(placed.begin(), placed.end(), byLocation)) {
    std::stable_sort(placed.begin(), placed.end(), byLocation);
  }
  functions_.reserve(placed.size());
  // Sized in full before the first PlaneOf call, since that hands out raw pointers into storage_.
  // The zeros also mean that mask bytes the board does not name leave their bits writable.
  storage_.assign(storageSize, 0);
  // One bus table per bus that holds a function, made in place: the functions are in order.
  std::size_t busCount = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // Counts each change of segment or bus in the sorted list: functions on buses 0, 0, 2 give two
    // tables.
    busCount += i == 0 || placed[i]->segment != placed[i - 1]->segment || placed[i]->bus != placed[i - 1]->bus;
  }
  buses_.reserve(busCount);
  std::size_t base = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const PciFunctionConfig& config = *placed[i];
    const PciLocation at = locationOf(&config);
    // Sorting puts equal locations side by side, so comparing with the previous entry finds every
    // duplicate.
    if (i > 0 && functions_[i - 1].at == at) {
      throw std::invalid_argument(fmt::format("two PCI functions at {}", LocationText(at)));
    }
    const Function& function = functions_.emplace_back(
        Function{at, static_cast<std::uint32_t>(config.configSize), PlanesOf(config) == kPlanes, base});
    // A 256-byte function takes 512 bytes with two planes, or 1024 with the two mask planes added.
    base += PlanesOf(config) * function.size;
    std::uint8_t* powerOn = PlaneOf(function, kPowerOn);
    FillPowerOnImage(config, {powerOn, function.size});
    std::copy_n(powerOn, function.size, PlaneOf(function, kBytes));
    if (function.masked) {
      PlaceMasks(config, function);
    }
    PlaceInBus(at, i);
  }
}

void PciConfigSpace::PlaceMasks(const PciFunctionConfig& config, const Function& function) {
  std::uint8_t* readOnly = PlaneOf(function, kReadOnly);
  std::uint8_t* writeOneToClear = PlaneOf(function, kWriteOneToClear);
  for (const auto& [offset, mask] : config.readOnlyMasks) {
    if (offset < function.size) readOnly[offset] = mask;
  }
  for (const auto& [offset, mask] : config.writeOneToClearMasks) {
    if (offset < function.size) writeOneToClear[offset] = mask;
  }
  // Only the header's first bytes are read-only by definition (PciConfigByteReadOnly).
  for (std::size_t offset = 0; offset < kPciHeaderReadOnlyEnd; ++offset) {
    // Runs after the board's masks so that they cannot loosen the identification bytes: a
    // read-only mask of 0x0F at offset 0 ends up as 0xFF.
    if (PciConfigByteReadOnly(offset)) {
      readOnly[offset] = 0xFF;
      writeOneToClear[offset] = 0;
    }
  }
}

// Enters a function in the two-step lookup IndexOf follows: bus number to a table in buses_, then
// device * 8 + function to the index. Device 3 function 2 lands in slot 26.
void PciConfigSpace::PlaceInBus(PciLocation at, std::size_t index) {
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
    // The size before the append is the index of the table added on the next line, so the two must
    // keep this order.
    segment->busSlots[at.bus] = static_cast<std::int32_t>(buses_.size());
    buses_.emplace_back().fill(-1);
  }
  buses_[segment->busSlots[at.bus]][at.device * 8u + at.function] = static_cast<std::int32_t>(index);
}

void PciConfigSpace::RefuseAccess(const Located& function, std::uint16_t offset, std::uint8_t width) const {
  throw std::out_of_range(fmt::format("configuration access of {} bytes at 0x{:X} of {} ({} bytes)", width, offset,
                                      LocationText(function.at), SizeOf(function)));
}

std::uint64_t PciConfigSpace::Read(const Located& function, std::uint16_t offset, std::uint8_t width) const {
  // Checked before presence, so a bad width or range throws for an absent function too, measured
  // against 256 bytes.
  Check(function, offset, width);
  if (!function.Present()) {
    return AllOnes(width);
  }
  return LoadLittleEndian(PlaneOf(functions_[function.index], kBytes) + offset, width);
}

void PciConfigSpace::Write(const Located& function, std::uint16_t offset, std::uint8_t width, std::uint64_t value) {
  Check(function, offset, width);
  if (!function.Present()) {
    return;
  }
  // Bit by bit over the whole access: read-only bits keep theirs, a one clears a
  // write-one-to-clear bit and a zero leaves it, every other bit takes the value's.
  const Function& found = functions_[function.index];
  std::uint8_t* bytes = PlaneOf(found, kBytes) + offset;
  std::uint64_t kept = 0;
  std::uint64_t clears = 0;
  if (found.masked) {
    kept = LoadLittleEndian(PlaneOf(found, kReadOnly) + offset, width);
    // Read-only wins where both masks name a bit, which keeps the three groups of bits disjoint.
    clears = LoadLittleEndian(PlaneOf(found, kWriteOneToClear) + offset, width) & ~kept;
  } else if (offset < kPciHeaderReadOnlyEnd) {
    // The table runs 8 bytes past the header's end, so an 8-byte access at 0x0C can load its mask
    // without leaving it. From 0x10 on, kept stays 0.
    kept = LoadLittleEndian(kHeaderReadOnly.data() + offset, width);
  }
  const std::uint64_t plain = ~kept & ~clears;
  const std::uint64_t old = LoadLittleEndian(bytes, width);
  // One byte traced: old 0xAD, value 0x46, kept 0xF0, clears 0x0C, plain 0x03. The terms are 0xA0,
  // 0x02 and 0x08, so 0xAA is stored; bit 2 was written as one and is cleared.
  StoreLittleEndian(bytes, width, (old & kept) | (value & plain) | (old & clears & ~value));
}

// Copies whole planes, so even bits a write cannot change come back from the image. The masks are
// left as they are.
void PciConfigSpace::PowerOff() {
  for (const Function& function : functions_) {
    std::copy_n(PlaneOf(function, kPowerOn), function.size, PlaneOf(function, kBytes));
  }
}

std::span<const std::uint8_t> PciConfigSpace::Bytes(PciLocation at) const {
  const std::int32_t index = IndexOf(at);
  if (index < 0) {
    return {};
  }
  // A view into storage_, not a copy: later writes show through it.
  return {PlaneOf(functions_[index], kBytes), functions_[index].size};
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
