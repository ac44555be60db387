/*
 * Turns image descriptions into the bytes of an option ROM. BuildOptionRom builds the images one
 * by one, tells the final one that it is last, and joins them end to end. BuildImage first works
 * out every offset and size and rejects what the size fields cannot hold, then writes the header,
 * the PCI data structure, the device list and the code. The checksum byte comes last because it
 * depends on all the other bytes, including any deliberate fault.
 */
#include "sim/rom/OptionRomBuilder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "PlatformPkg/PlatformPciDxe/PciExpansionRom.h"

namespace sim {
namespace {

// Rounds up to a multiple of `alignment`, which must not be zero: 0x5E with 16 gives 0x60, and
// 0x60 stays as it is.
constexpr std::size_t Align(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Copies the raw bytes of `value`, so T must be a trivially copyable struct with the exact layout
// of the format. A write past the end grows the image with zeros.
template <class T>
void Put(std::vector<std::uint8_t>& image, std::size_t offset, const T& value) {
  if (offset + sizeof value > image.size()) image.resize(offset + sizeof value, 0);
  std::memcpy(image.data() + offset, &value, sizeof value);
}

struct Range {
  std::size_t begin, end;
  bool Contains(std::size_t at) const { return at >= begin && at < end; }
};

std::vector<std::uint8_t> BuildImage(const RomImageSpec& spec, bool last) {
  const bool efi = spec.codeType == RomCodeType::Efi;
  const bool revision3 = spec.revision >= PCI_DATA_STRUCTURE_REVISION_DEVICE_LIST;
  const std::size_t pcirSize = revision3 ? sizeof(PCI_3_0_DATA_STRUCTURE) : sizeof(PCI_DATA_STRUCTURE);
  // Legacy images keep the bytes up to 0x40 free, so a checksum byte at 0x21 has room.
  const std::size_t pcirAt = spec.pcirOffset.value_or(efi ? 0x1C : 0x40);
  // Asking to omit the terminator counts as having a list even when no device is given, so the
  // structure then points at a list with no entries.
  const bool hasList = revision3 && (!spec.deviceList.empty() || spec.omitDeviceListTerminator);
  const std::size_t listAt = pcirAt + pcirSize;
  std::size_t listBytes = hasList ? (spec.deviceList.size() + (spec.omitDeviceListTerminator ? 0 : 1)) * 2 : 0;
  // The code starts on the first 16-byte boundary behind the list. For example, a 28-byte
  // structure at 0x40 puts the list at 0x5C; one device and the zero entry take 4 bytes, so the
  // code starts at 0x60. 256 bytes of code then end at 0x160, which rounds up to 512 bytes, one
  // unit.
  const std::size_t codeAt = Align(std::max(listAt + listBytes, sizeof(PCI_EXPANSION_ROM_HEADER)), 16);
  const std::size_t length = Align(codeAt + spec.codeSize, PCI_EXPANSION_ROM_UNIT);
  const std::size_t units = length / PCI_EXPANSION_ROM_UNIT;
  // The legacy header keeps its size in one byte, while the UEFI header and the PCI data structure
  // use 16 bits, hence the two limits.
  if (!efi && units > 0xFF) throw std::invalid_argument("legacy image larger than 255 units of 512 bytes");
  if (units > 0xFFFF) throw std::invalid_argument("image larger than 65535 units of 512 bytes");
  if (pcirAt < sizeof(PCI_EXPANSION_ROM_HEADER)) {
    throw std::invalid_argument(fmt::format("PCI data structure at {:#x} overlaps the ROM header", pcirAt));
  }

  std::vector<std::uint8_t> image(length, 0);
  if (efi) {
    EFI_PCI_EXPANSION_ROM_HEADER header{};
    header.Signature = PCI_EXPANSION_ROM_HEADER_SIGNATURE;
    header.InitializationSize = static_cast<UINT16>(units);
    header.EfiSignature = EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE;
    header.EfiSubsystem = spec.efiSubsystem;
    header.EfiMachineType = spec.efiMachineType;
    header.EfiImageHeaderOffset = static_cast<UINT16>(codeAt);
    // The header normally points at the real place of the structure. With pcirPointer set only the
    // pointer changes, and the structure stays at pcirAt.
    header.PcirOffset = spec.pcirPointer.value_or(static_cast<UINT16>(pcirAt));
    Put(image, 0, header);
  } else {
    EFI_LEGACY_EXPANSION_ROM_HEADER header{};
    header.Signature = PCI_EXPANSION_ROM_HEADER_SIGNATURE;
    header.Size512 = static_cast<UINT8>(units);
    // A near jump counts from the instruction after it. The three bytes start at offset 3, so that
    // is offset 6, and code at 0x60 needs a displacement of 0x5A, stored low byte first.
    std::uint16_t jump = static_cast<std::uint16_t>(codeAt - 6);  // near jump from offset 3 to the code
    header.InitEntryPoint[0] = 0xE9;
    header.InitEntryPoint[1] = static_cast<UINT8>(jump);
    header.InitEntryPoint[2] = static_cast<UINT8>(jump >> 8);
    header.PcirOffset = spec.pcirPointer.value_or(static_cast<UINT16>(pcirAt));
    Put(image, 0, header);
  }
  // Done after the header is written, which would otherwise overwrite it, and before the checksum,
  // so the image still sums to zero and the signature alone is wrong.
  if (spec.badRomSignature) image[1] = 0xAB;

  PCI_3_0_DATA_STRUCTURE pcir{};
  // The bad signature differs from 0x52494350 in one bit: its lowest byte 0x50 becomes 0x70.
  pcir.Signature = spec.badPcirSignature ? 0x52494350u ^ 0x20u : PCI_DATA_STRUCTURE_SIGNATURE;
  pcir.VendorId = spec.vendorId;
  pcir.DeviceId = spec.deviceId;
  if (revision3) {
    // The offset counts from the start of the PCI data structure, not of the image, so a list
    // directly behind the structure has an offset equal to the structure's size.
    pcir.DeviceListOffset = spec.deviceListOffset.value_or(hasList ? static_cast<UINT16>(pcirSize) : 0);
  }
  pcir.Length = static_cast<UINT16>(pcirSize);
  pcir.Revision = spec.revision;
  pcir.ClassCode[0] = spec.classInterface;
  pcir.ClassCode[PCI_CLASS_CODE_SUBCLASS] = spec.classSub;
  pcir.ClassCode[PCI_CLASS_CODE_BASE] = spec.classBase;
  pcir.ImageLength = static_cast<UINT16>(units);
  pcir.CodeRevision = spec.codeRevision;
  pcir.CodeType = efi ? PCI_CODE_TYPE_EFI_IMAGE : PCI_CODE_TYPE_PCAT_IMAGE;
  pcir.Indicator = last ? PCI_INDICATOR_LAST_IMAGE : 0;
  if (pcirAt + pcirSize > length) throw std::invalid_argument("PCI data structure placed past the image");
  // Copies only pcirSize bytes, so an older revision gets just the leading part of the revision 3
  // layout, with the device list offset left at zero.
  std::memcpy(image.data() + pcirAt, &pcir, pcirSize);
  // The terminating zero entry is not written here: listBytes has reserved two bytes for it, and
  // the image was filled with zeros.
  if (hasList) {
    for (std::size_t i = 0; i < spec.deviceList.size(); ++i) {
      Put(image, listAt + 2 * i, PCI_DEVICE_LIST_ENTRY{spec.deviceList[i]});
    }
  }

  // Code: a recognisable start (an MZ stub, or a far return) and a fixed filler.
  for (std::size_t i = codeAt; i < length; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (efi) {
    image[codeAt] = 'M';
    image[codeAt + 1] = 'Z';
  } else {
    image[codeAt] = 0xCB;
  }

  // By default the checksum replaces the last filler byte. A chosen offset must lie inside the
  // image and outside the header, the structure and the list: 0x21 is free in a legacy image with
  // its structure at 0x40, but falls inside a structure at 0x1C and throws.
  std::size_t checksumAt = spec.checksumOffset.value_or(length - 1);
  const Range structures[] = {{0, sizeof(PCI_EXPANSION_ROM_HEADER)}, {pcirAt, pcirAt + pcirSize},
                              {listAt, listAt + listBytes}};
  if (checksumAt >= length ||
      std::any_of(std::begin(structures), std::end(structures), [&](const Range& r) { return r.Contains(checksumAt); })) {
    throw std::invalid_argument(fmt::format("checksum byte at {:#x} is not a free byte of the image", checksumAt));
  }
  // The byte still holds filler or code, so it is cleared before summing. If the rest sums to
  // 0xF0, the byte becomes 0x10, and the total 0x100 is zero in eight bits.
  image[checksumAt] = 0;
  image[checksumAt] = static_cast<std::uint8_t>(-ByteSum(image));
  return image;
}

}  // namespace

// Adds modulo 256, so the order of the bytes does not matter and an empty span gives 0.
std::uint8_t ByteSum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

// Each image is a whole number of 512-byte units, so the next one starts on a unit boundary
// without padding. No images give an empty ROM.
std::vector<std::uint8_t> BuildOptionRom(std::span<const RomImageSpec> images) {
  std::vector<std::uint8_t> rom;
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::vector<std::uint8_t> image = BuildImage(images[i], i + 1 == images.size());
    rom.insert(rom.end(), image.begin(), image.end());
  }
  return rom;
}

// A single image is treated as a list of one, so it is also the last and carries the last-image
// indicator.
std::vector<std::uint8_t> BuildOptionRom(const RomImageSpec& image) { return BuildOptionRom(std::span(&image, 1)); }

}  // namespace sim
