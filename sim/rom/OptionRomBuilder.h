// Builds PCI option ROMs for boards and tests: one or more images, each with its expansion ROM
// header (legacy or UEFI), a PCI data structure of revision 0 to 3 with class code and (from
// revision 3) a device list, code bytes, and a checksum byte that makes the image sum zero.
// A few deliberate faults can be asked for, so boards and tests can try the scan's checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

enum class RomCodeType { Legacy, Efi };

struct RomImageSpec {
  RomCodeType codeType = RomCodeType::Legacy;
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint8_t revision = 3;
  std::uint8_t classBase = 0;
  std::uint8_t classSub = 0;
  std::uint8_t classInterface = 0;
  std::vector<std::uint16_t> deviceList;  // revision 3 and later; written with its zero entry
  std::size_t codeSize = 256;             // code bytes; the image is rounded up to 512-byte units
  std::uint16_t codeRevision = 1;
  std::uint16_t efiSubsystem = 11;        // UEFI images: boot service driver
  std::uint16_t efiMachineType = 0x8664;  // UEFI images: x64
  // The byte that makes the image's byte sum zero; the last byte of the image when absent.
  std::optional<std::size_t> checksumOffset;

  // Deliberate faults.
  std::optional<std::uint16_t> pcirOffset;        // where the PCI data structure is placed
  std::optional<std::uint16_t> pcirPointer;       // what the ROM header says, if not pcirOffset
  std::optional<std::uint16_t> deviceListOffset;  // what the PCI data structure says
  bool omitDeviceListTerminator = false;
  bool badRomSignature = false;
  bool badPcirSignature = false;
};

// Images in ROM order; the last one carries the last-image indicator. Throws
// std::invalid_argument for a layout the format cannot hold (overlaps, sizes).
std::vector<std::uint8_t> BuildOptionRom(std::span<const RomImageSpec> images);
std::vector<std::uint8_t> BuildOptionRom(const RomImageSpec& image);

std::uint8_t ByteSum(std::span<const std::uint8_t> bytes);

}  // namespace sim
