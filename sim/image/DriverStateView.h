// The one place on the platform side that looks inside a loaded driver image. Everything else
// observes the driver as a real platform does: through handles, interfaces, service answers,
// settings, memory, the vault, SMM messages and the chipset's logs. What this adapter offers
// is typed from the driver's own declarations and works for both image kinds through
// DriverImage::RawSymbol; where the image does not name a symbol it says so.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"

namespace sim {

class DriverImage;
class PhysicalMemory;

// The sentence reports show when a view needs a symbol the image does not give.
inline constexpr const char* kUnavailableForImage = "unavailable for this image";

struct RegistryEntryState {
  EFI_GUID file{};
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint64_t romImage = 0;
  std::uint64_t romSize = 0;
};

struct RegistryState {
  // Set when the image gives no view of its registry: "unavailable for this image (...)".
  std::optional<std::string> unavailable;
  std::vector<RegistryEntryState> entries;  // in list order
  // Set, with no entries, when the list is damaged: "unavailable: the registry is damaged (...)".
  std::optional<std::string> error;
};

class DriverStateView {
 public:
  explicit DriverStateView(const DriverImage& image) : image_(image) {}

  // The driver's option ROM registry, read as bytes of platform memory: a link outside it,
  // misaligned or met twice, or a list too long, makes the registry damaged.
  RegistryState OptionRomRegistry(const PhysicalMemory& ram) const;

  // Whether RecordPciConfigWrite can be called in this image; otherwise why not.
  std::optional<std::string> RecordPciConfigWriteUnavailable() const;
  // Calls the image's RecordPciConfigWrite with the calling convention of its build. The
  // caller checks RecordPciConfigWriteUnavailable() first; without the symbol this returns
  // EFI_UNSUPPORTED and calls nothing.
  EFI_STATUS RecordPciConfigWrite(UINT32 width, UINT64 address, const VOID* buffer) const;

 private:
  std::string Missing(const char* symbol) const;

  const DriverImage& image_;
};

}  // namespace sim
