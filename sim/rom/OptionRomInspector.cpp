#include "sim/rom/OptionRomInspector.h"

#include <fmt/format.h>

#include <cstring>

#include "PlatformPkg/PlatformPciDxe/PciExpansionRom.h"

namespace sim {
namespace {

constexpr std::uint16_t kCompatibleVgaIds[] = {0x1002, 0x1636};

template <class T>
T ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

RomInspection InspectOptionRom(std::span<const std::uint8_t> section) {
  RomInspection result;
  auto skip = [&](std::string reason) {
    result.skipReason = std::move(reason);
    result.registrations.clear();
    return result;
  };
  if (section.size() < sizeof(PCI_EXPANSION_ROM_HEADER)) {
    return skip(fmt::format("section of {} bytes is shorter than an expansion ROM header", section.size()));
  }
  auto header = ReadAt<PCI_EXPANSION_ROM_HEADER>(section, 0);
  if (header.Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE) {
    return skip(fmt::format("ROM signature bytes {:02X} {:02X} are not 55 AA", section[0], section[1]));
  }
  result.pcirOffset = header.PcirOffset;
  if (result.pcirOffset + sizeof(PCI_DATA_STRUCTURE) > section.size()) {
    return skip(fmt::format("PCI data structure at {:#x} does not fit in the section of {:#x} bytes",
                            result.pcirOffset, section.size()));
  }
  auto pcir = ReadAt<PCI_DATA_STRUCTURE>(section, result.pcirOffset);
  if (pcir.Signature != PCI_DATA_STRUCTURE_SIGNATURE) {
    return skip(fmt::format("PCI data structure at {:#x} has signature {:#010x}, not \"PCIR\"", result.pcirOffset,
                            +pcir.Signature));
  }
  result.vendorId = pcir.VendorId;
  result.deviceId = pcir.DeviceId;
  result.revision = pcir.Revision;
  result.classBase = pcir.ClassCode[PCI_CLASS_CODE_BASE];
  result.classSub = pcir.ClassCode[PCI_CLASS_CODE_SUBCLASS];
  result.registrations.emplace_back(result.vendorId, result.deviceId);

  if (pcir.Revision >= PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST) {
    if (result.pcirOffset + sizeof(PCI_3_0_DATA_STRUCTURE) > section.size()) {
      return skip(fmt::format("revision-{} PCI data structure at {:#x} runs past the section of {:#x} bytes",
                              +pcir.Revision, result.pcirOffset, section.size()));
    }
    auto pcir3 = ReadAt<PCI_3_0_DATA_STRUCTURE>(section, result.pcirOffset);
    if (pcir3.DeviceListOffset == 0) return result;
    std::size_t at = result.pcirOffset + pcir3.DeviceListOffset;
    for (;; at += sizeof(PCI_DEVICE_LIST_ENTRY)) {
      if (at + sizeof(PCI_DEVICE_LIST_ENTRY) > section.size()) {
        return skip(fmt::format("device list at {:#x} has no zero entry inside the section of {:#x} bytes",
                                result.pcirOffset + pcir3.DeviceListOffset, section.size()));
      }
      std::uint16_t id = ReadAt<PCI_DEVICE_LIST_ENTRY>(section, at).DeviceId;
      if (id == 0) break;
      result.deviceList.push_back(id);
      if (id != pcir.DeviceId) result.registrations.emplace_back(result.vendorId, id);
    }
    return result;
  }

  result.legacyDisplay = result.classBase == PCI_CLASS_DISPLAY && result.classSub == PCI_CLASS_DISPLAY_VGA;
  bool checksumInPcir = result.pcirOffset <= LEGACY_DISPLAY_CHECKSUM_OFFSET &&
                        LEGACY_DISPLAY_CHECKSUM_OFFSET < result.pcirOffset + sizeof(PCI_DATA_STRUCTURE);
  result.rewritable = result.legacyDisplay && section.size() > LEGACY_DISPLAY_CHECKSUM_OFFSET && !checksumInPcir;
  if (result.rewritable) {
    for (std::uint16_t id : kCompatibleVgaIds) {
      if (id != pcir.DeviceId) result.registrations.emplace_back(result.vendorId, id);
    }
  }
  return result;
}

}  // namespace sim
