// A flash image (or a single volume file) as the volumes it holds: every "_FVH" header at an
// 8-byte aligned offset, FFS2/FFS3 volumes kept in image order and the rest reported.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Base.h"

namespace sim::fv {

inline constexpr EFI_GUID kVariableStoreFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

inline constexpr std::size_t kFlashScanAlignment = 8;

struct FlashVolume {
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;  // FvLength bytes from the header on
};

// A header found that is not an FFS volume: a variable store, another file system, or a
// header that does not hold together.
struct FlashOther {
  std::size_t offset = 0;
  std::size_t length = 0;  // FvLength when the header is sound, else 0
  bool damaged = false;    // the header itself is damaged
  std::string reason;
};

struct FlashScan {
  std::vector<FlashVolume> volumes;  // sound headers of FFS2/FFS3 volumes (their files may still be damaged)
  std::vector<FlashOther> others;
};

// A sound header's whole volume is skipped, so volumes nested in its files are not reported
// at this level; a damaged header is skipped by one alignment step.
FlashScan ScanFlashImage(std::span<const std::uint8_t> image);

}  // namespace sim::fv
