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

// One image of an option ROM's chain, read as it stands (nothing judged but its bounds).
struct RomChainImage {
  std::size_t offset = 0;
  std::uint16_t signature = 0;
  std::uint16_t pcirOffset = 0;
  bool pcirPresent = false;  // "PCIR" inside the ROM at pcirOffset
  std::uint16_t vendorId = 0, deviceId = 0;
  std::vector<std::uint16_t> deviceList;  // revision 3 and later, without the zero entry
  std::uint32_t classCode = 0;            // base << 16 | sub-class << 8 | interface
  std::uint8_t revision = 0;
  std::uint8_t codeType = 0;
  std::uint8_t indicator = 0;
  bool last = false;
  std::uint16_t codeRevision = 0;
  std::size_t declaredLength = 0;  // ImageLength in bytes
  std::size_t presentLength = 0;   // of those, the bytes the ROM holds
  std::uint8_t byteSum = 0;        // of the bytes present of the declared length
  bool efi = false;                // EFI signature 0x0EF1 in the header
  std::uint16_t efiSubsystem = 0, efiMachineType = 0, efiCompressionType = 0;
  std::uint16_t efiImageOffset = 0;
  std::uint16_t initializationSize = 0;  // header word at 0x02 (units of 512 for EFI, byte 0x02 for legacy)
  std::vector<std::string> problems;     // what does not hold together in this image
};

struct RomChain {
  std::vector<RomChainImage> images;
  std::optional<std::string> end;  // why the walk stopped before a last-image indicator
};

// Walks the chain from offset 0: each image begins at the previous one plus its ImageLength.
RomChain InspectRomChain(std::span<const std::uint8_t> rom);

}  // namespace sim
