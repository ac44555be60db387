/*
 * Reads PCI option ROM bytes to answer two separate questions. One function takes a single section
 * and gives either the ID pairs it would be registered under or the first reason to skip it. The
 * other steps through a whole ROM image by image and records what it finds, faults included, until
 * the last image or a point where the next one cannot be located. Both copy structures out with an
 * unchecked helper, so size tests come before the reads and their order matters.
 */
#include "sim/rom/OptionRomInspector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "PlatformPkg/PlatformPciDxe/PciExpansionRom.h"

namespace sim {
namespace {

// Device IDs added for a rewritable legacy display image, under the vendor ID the image itself
// carries.
constexpr std::uint16_t kCompatibleVgaIds[] = {0x1002, 0x1636};

// Copies instead of casting, because structures in a ROM can start at an odd offset. There is no
// bounds check: the caller must have shown that offset + sizeof(T) fits in bytes.
template <class T>
T ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

RomInspection InspectOptionRom(std::span<const std::uint8_t> section) {
  RomInspection result;
  // Drops IDs gathered so far, so a fault found late still leaves no registrations. The fields
  // already read, such as pcirOffset and the IDs, stay in the result next to the reason.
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
  // The sum is done in std::size_t, so an offset near 0xFFFF cannot wrap around and pass.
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
  // The image's own ID goes in first, whatever is added later, because registrations keep the
  // scan's order.
  result.registrations.emplace_back(result.vendorId, result.deviceId);

  if (pcir.Revision >= PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST) {
    if (result.pcirOffset + sizeof(PCI_3_0_DATA_STRUCTURE) > section.size()) {
      return skip(fmt::format("revision-{} PCI data structure at {:#x} runs past the section of {:#x} bytes",
                              +pcir.Revision, result.pcirOffset, section.size()));
    }
    auto pcir3 = ReadAt<PCI_3_0_DATA_STRUCTURE>(section, result.pcirOffset);
    // A zero offset means there is no list: the image is usable under its own ID alone.
    if (pcir3.DeviceListOffset == 0) return result;
    // The list offset counts from the start of the PCI data structure, not of the section: a
    // structure at 0x40 with offset 0x1C puts the list at 0x5C.
    std::size_t at = result.pcirOffset + pcir3.DeviceListOffset;
    for (;; at += sizeof(PCI_DEVICE_LIST_ENTRY)) {
      if (at + sizeof(PCI_DEVICE_LIST_ENTRY) > section.size()) {
        return skip(fmt::format("device list at {:#x} has no zero entry inside the section of {:#x} bytes",
                                result.pcirOffset + pcir3.DeviceListOffset, section.size()));
      }
      std::uint16_t id = ReadAt<PCI_DEVICE_LIST_ENTRY>(section, at).DeviceId;
      if (id == 0) break;
      result.deviceList.push_back(id);
      // The image's own ID is already registered, so it is left out here but still appears in
      // deviceList. Other repeated IDs are registered once per occurrence.
      if (id != pcir.DeviceId) result.registrations.emplace_back(result.vendorId, id);
    }
    return result;
  }

  // Reached only by images below the device list revision, so a newer display image keeps both
  // flags false whatever its class.
  result.legacyDisplay = result.classBase == PCI_CLASS_DISPLAY && result.classSub == PCI_CLASS_DISPLAY_VGA;
  // True when the checksum byte falls inside the PCI data structure, from its first byte up to but
  // not including the byte after it. Changing the checksum would then alter the structure, so such
  // an image is not rewritable.
  bool checksumInPcir = result.pcirOffset <= LEGACY_DISPLAY_CHECKSUM_OFFSET &&
                        LEGACY_DISPLAY_CHECKSUM_OFFSET < result.pcirOffset + sizeof(PCI_DATA_STRUCTURE);
  result.rewritable = result.legacyDisplay && section.size() > LEGACY_DISPLAY_CHECKSUM_OFFSET && !checksumInPcir;
  if (result.rewritable) {
    // With device ID 0x1636 the registrations become 0x1636, then 0x1002; with an ID outside the
    // table they are the image's own, 0x1002, 0x1636.
    for (std::uint16_t id : kCompatibleVgaIds) {
      if (id != pcir.DeviceId) result.registrations.emplace_back(result.vendorId, id);
    }
  }
  return result;
}

RomChain InspectRomChain(std::span<const std::uint8_t> rom) {
  RomChain chain;
  std::size_t at = 0;
  for (;;) {
    // Also catches an empty ROM, and a previous image whose declared length reaches or passes the
    // end of the ROM.
    if (at >= rom.size()) {
      chain.end = fmt::format("the ROM ends at {:#x} before an image with the last-image indicator", rom.size());
      return chain;
    }
    std::span<const std::uint8_t> image = rom.subspan(at);
    RomChainImage out;
    out.offset = at;
    if (image.size() < sizeof(PCI_EXPANSION_ROM_HEADER)) {
      chain.end = fmt::format("{:#x} bytes at {:#x} are too few for an expansion ROM header", image.size(), at);
      return chain;
    }
    auto header = ReadAt<PCI_EXPANSION_ROM_HEADER>(image, 0);
    out.signature = header.Signature;
    out.pcirOffset = header.PcirOffset;
    // An image without a full header or the signature is not added to images; only the end text
    // tells of it.
    if (header.Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE) {
      chain.end = fmt::format("no 55 AA at {:#x} (bytes {:02X} {:02X})", at, image[0], image[1]);
      return chain;
    }
    auto efi = ReadAt<EFI_PCI_EXPANSION_ROM_HEADER>(image, 0);
    // Taken before the EFI signature test, so legacy images have this word recorded too.
    out.initializationSize = efi.InitializationSize;
    if (efi.EfiSignature == EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE) {
      out.efi = true;
      out.efiSubsystem = efi.EfiSubsystem;
      out.efiMachineType = efi.EfiMachineType;
      out.efiCompressionType = efi.CompressionType;
      out.efiImageOffset = efi.EfiImageHeaderOffset;
    }
    // The size test must stay on the left: it keeps the signature read from running outside the
    // ROM. The image is still kept on failure, but the walk stops because its length is unknown.
    if (std::size_t{out.pcirOffset} + sizeof(PCI_DATA_STRUCTURE) > image.size() ||
        ReadAt<PCI_DATA_STRUCTURE>(image, out.pcirOffset).Signature != PCI_DATA_STRUCTURE_SIGNATURE) {
      out.problems.push_back(fmt::format("no \"PCIR\" structure at {:#x}", out.pcirOffset));
      chain.images.push_back(std::move(out));
      chain.end = fmt::format("image at {:#x} has no PCI data structure to give its length", at);
      return chain;
    }
    out.pcirPresent = true;
    auto pcir = ReadAt<PCI_DATA_STRUCTURE>(image, out.pcirOffset);
    out.vendorId = pcir.VendorId;
    out.deviceId = pcir.DeviceId;
    out.revision = pcir.Revision;
    // The bytes are stored lowest first: 00 00 03 becomes 0x030000, a display class with sub-class
    // and interface 0.
    out.classCode = std::uint32_t{pcir.ClassCode[2]} << 16 | std::uint32_t{pcir.ClassCode[1]} << 8 | pcir.ClassCode[0];
    out.codeType = pcir.CodeType;
    out.indicator = pcir.Indicator;
    out.last = (pcir.Indicator & PCI_INDICATOR_LAST_IMAGE) != 0;
    out.codeRevision = pcir.CodeRevision;
    // Widened before the multiplication; an ImageLength of 0x80 units of 512 bytes gives 0x10000.
    out.declaredLength = std::size_t{pcir.ImageLength} * PCI_EXPANSION_ROM_UNIT;
    out.presentLength = std::min(out.declaredLength, image.size());
    out.byteSum = 0;
    // The sum wraps modulo 256. For a truncated image it covers only the bytes present, so it says
    // nothing about the full image's checksum.
    for (std::uint8_t b : image.first(out.presentLength)) out.byteSum = static_cast<std::uint8_t>(out.byteSum + b);
    if (out.presentLength < out.declaredLength) {
      out.problems.push_back(fmt::format("declares {:#x} bytes but the ROM holds {:#x} from here", out.declaredLength,
                                         out.presentLength));
    }
    // The limit here and for the list is the end of the ROM, not the declared length of this
    // image.
    if (pcir.Revision >= PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST &&
        std::size_t{out.pcirOffset} + sizeof(PCI_3_0_DATA_STRUCTURE) <= image.size()) {
      auto pcir3 = ReadAt<PCI_3_0_DATA_STRUCTURE>(image, out.pcirOffset);
      if (pcir3.DeviceListOffset != 0) {
        std::size_t list = std::size_t{out.pcirOffset} + pcir3.DeviceListOffset;
        for (std::size_t entry = list;; entry += 2) {
          // Besides the end of the ROM, a cap stops the search once 0x8001 nonzero IDs are stored.
          // Those IDs stay in deviceList, and the image gets a problem instead of being dropped.
          if (entry + 2 > image.size() || out.deviceList.size() > 0x8000) {
            out.problems.push_back(fmt::format("device list at {:#x} has no zero entry", list));
            break;
          }
          std::uint16_t id = ReadAt<std::uint16_t>(image, entry);
          if (id == 0) break;
          out.deviceList.push_back(id);
        }
      }
    }
    // Both values are saved because out is moved into the chain before they are needed.
    bool last = out.last;
    std::size_t length = out.declaredLength;
    chain.images.push_back(std::move(out));
    // The last-image test comes before the length test, so a final image of length 0 ends the
    // chain normally, with end left unset.
    if (last) return chain;
    // A zero length would leave the position unchanged and the loop would read the same image
    // forever.
    if (length == 0) {
      chain.end = fmt::format("image at {:#x} declares length 0 and is not the last", at);
      return chain;
    }
    at += length;
  }
}

}  // namespace sim
