/*
 * Walks the image in 8-byte steps, comparing the four bytes where a volume header keeps its
 * signature. A hit is checked before its length is used, then sorted by file system GUID into
 * volumes or others. The spans returned point into the image, so the caller must keep it alive.
 */
#include "sim/fv/FlashImage.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/VolumeParser.h"
#include "sim/base/GuidNames.h"

namespace sim::fv {

FlashScan ScanFlashImage(std::span<const std::uint8_t> image) {
  FlashScan scan;
  constexpr std::size_t kSignatureAt = OFFSET_OF(FirmwareVolumeHeader, Signature);
  std::size_t at = 0;
  while (image.size() - at >= kSignatureAt + sizeof(std::uint32_t)) {
    std::uint32_t signature;
    std::memcpy(&signature, image.data() + at + kSignatureAt, sizeof signature);
    if (signature != kFvSignature) {
      at += kFlashScanAlignment;
      continue;
    }
    std::span<const std::uint8_t> rest = image.subspan(at);
    if (std::string error = CheckVolumeHeader(rest); !error.empty()) {
      scan.others.push_back({at, 0, true, "damaged volume header: " + error});
      at += kFlashScanAlignment;
      continue;
    }
    FirmwareVolumeHeader header;
    std::memcpy(&header, rest.data(), sizeof header);
    std::size_t length = static_cast<std::size_t>(header.FvLength);
    EFI_GUID fileSystem = header.FileSystemGuid;
    if (IsFfsFileSystem(fileSystem)) {
      scan.volumes.push_back({at, rest.first(length)});
    } else if (std::memcmp(&fileSystem, &kVariableStoreFileSystemGuid, sizeof fileSystem) == 0) {
      scan.others.push_back({at, length, false, "variable store (file system " + GuidText(fileSystem) + ")"});
    } else {
      scan.others.push_back({at, length, false, "unknown file system " + GuidText(fileSystem)});
    }
    // A sound header has HeaderLength >= 0x48, so the scan always moves on.
    at += (length + kFlashScanAlignment - 1) / kFlashScanAlignment * kFlashScanAlignment;
    // Rounding up can pass the end: a 0x1004-byte volume that fills its image moves `at` to
    // 0x1008. Without this break the unsigned subtraction in the loop condition would wrap and the
    // next memcpy would read out of bounds.
    if (at > image.size()) break;
  }
  return scan;
}

}  // namespace sim::fv
