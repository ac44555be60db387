// What a flash image or a volume file holds, nested: volumes, files, sections (opened as a
// DXE core opens them) and the volumes inside firmware-volume-image sections. For listing and
// extracting; the damage found is collected with where it was found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base.h"
#include "sim/fv/FlashImage.h"
#include "sim/fv/Sections.h"

namespace sim::fv {

struct InventoryVolume {
  std::string where;     // "@0x1000", or a path through nested volumes
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
  OpenedVolume opened;
  std::vector<std::unique_ptr<InventoryVolume>> nested;  // in CollectVolumeImages order over the files
  std::vector<std::size_t> nestedFile;                   // the file index each nested volume is in
};

class ImageInventory {
 public:
  explicit ImageInventory(std::span<const std::uint8_t> image);

  bool Damaged() const { return !damage_.empty(); }
  const std::vector<std::string>& Damage() const { return damage_; }
  std::size_t VolumeCount() const;  // volumes at every level
  std::size_t FileCount() const;    // files of every volume, pad files included
  const FlashScan& Scan() const { return scan_; }
  const std::vector<std::unique_ptr<InventoryVolume>>& Volumes() const { return volumes_; }

  nlohmann::json Json() const;
  std::string Text() const;

  // A file's data, or with `sectionType` the data of its first section of that type (searched
  // as ReadSection does). Files are searched in every volume in listing order.
  struct Extracted {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
  };
  Extracted Extract(const EFI_GUID& file, std::optional<std::uint8_t> sectionType) const;

 private:
  std::unique_ptr<InventoryVolume> Open(std::string where, std::size_t offset, std::span<const std::uint8_t> bytes,
                                        std::size_t depth);
  void NoteDamage(const InventoryVolume& volume, const std::vector<SectionNode>& sections, const std::string& file);

  FlashScan scan_;
  std::vector<std::unique_ptr<InventoryVolume>> volumes_;
  std::vector<std::string> damage_;
};

const char* FileTypeName(std::uint8_t type);

}  // namespace sim::fv
