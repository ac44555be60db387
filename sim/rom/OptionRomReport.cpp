#include "sim/rom/OptionRomReport.h"

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "PlatformPkg/PlatformPciDxe/PlatformPciDxe.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/FirmwareVolumes.h"
#include "sim/image/DriverImage.h"
#include "sim/base/GuidNames.h"
#include "sim/rom/OptionRomInspector.h"

namespace sim {
namespace {

constexpr std::size_t kMaxRegistryEntries = 1u << 20;
constexpr EFI_GUID kOptionRomFiles[] = {kFirstOptionRomFile, kSecondOptionRomFile};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int FileIndex(const EFI_GUID& file) {
  for (int i = 0; i < 2; ++i) {
    if (SameGuid(file, kOptionRomFiles[i])) return i;
  }
  return -1;
}

std::string Hex16(std::uint16_t value) { return fmt::format("0x{:04X}", value); }

// The scan's reads, each with the scan run it belonged to. A run visits the files in table
// order and, per file, the volumes in handle order until one yields the section; a read that
// cannot continue the previous one begins the next run.
struct ScanRead {
  const SectionRead* read;
  unsigned generation;
};

std::vector<ScanRead> ScanReads(const FirmwareVolumes& volumes) {
  std::vector<ScanRead> result;
  unsigned generation = 0;
  int previousFile = -1;
  std::size_t previousVolume = 0;
  bool previousFound = false;
  for (const SectionRead& read : volumes.SectionReads()) {
    int file = FileIndex(read.file);
    if (file < 0 || read.sectionType != EFI_SECTION_RAW || read.instance != 0) continue;
    bool continues = generation != 0 && (file > previousFile ||
                                         (file == previousFile && !previousFound && read.volume > previousVolume));
    if (!continues) ++generation;
    result.push_back({&read, generation});
    previousFile = file;
    previousVolume = read.volume;
    previousFound = !EFI_ERROR(read.status) && read.allocated;
  }
  return result;
}

}  // namespace

RegistryView ReadOptionRomRegistry(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes) {
  RegistryView view;
  auto* head = image.Symbol<LIST_ENTRY>("mOptionRomList");
  if (head == nullptr) {
    view.error = "the image has no mOptionRomList";
    return view;
  }
  std::vector<ScanRead> reads = ScanReads(volumes);
  std::size_t cursor = 0;
  std::size_t count = 0;
  for (LIST_ENTRY* link = head->ForwardLink; link != nullptr && link != head; link = link->ForwardLink) {
    auto address = reinterpret_cast<std::uint64_t>(link) - offsetof(OptionRomEntry, Link);
    if (!ram.Contains(address, sizeof(OptionRomEntry)) || ++count > kMaxRegistryEntries) {
      view.error = fmt::format("registry link {:#x} is not an entry in platform memory", address);
      break;
    }
    const auto* entry = reinterpret_cast<const OptionRomEntry*>(address);
    RegistryEntryView out;
    std::memcpy(&out.file, &entry->FileName, sizeof out.file);
    out.vendorId = entry->VendorId;
    out.deviceId = entry->DeviceId;
    out.romImage = reinterpret_cast<std::uint64_t>(entry->RomImage);
    out.romSize = entry->RomSize;
    // Buffers can be reused after a skipped image was freed: match reads in order.
    for (std::size_t i = cursor; i < reads.size(); ++i) {
      if (reads[i].read->allocated && reads[i].read->buffer == out.romImage) {
        cursor = i;
        out.generation = reads[i].generation;
        break;
      }
    }
    view.entries.push_back(out);
  }
  return view;
}

const RegistryEntryView* FindRegistryEntry(const RegistryView& registry, std::uint64_t romImage,
                                           std::uint16_t vendorId, std::uint16_t deviceId) {
  for (const RegistryEntryView& entry : registry.entries) {
    if (entry.romImage == romImage && entry.vendorId == vendorId && entry.deviceId == deviceId) return &entry;
  }
  return nullptr;
}

nlohmann::json OptionRomsJson(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes) {
  nlohmann::json out;
  RegistryView registry = ReadOptionRomRegistry(image, ram, volumes);
  out["registry"] = nlohmann::json::array();
  for (const RegistryEntryView& entry : registry.entries) {
    out["registry"].push_back({{"file", GuidText(entry.file)},
                               {"vendor_id", Hex16(entry.vendorId)},
                               {"device_id", Hex16(entry.deviceId)},
                               {"size", entry.romSize},
                               {"generation", entry.generation}});
  }
  if (registry.error) out["registry_error"] = *registry.error;

  nlohmann::json skipped = nlohmann::json::array();
  const auto* head = image.Symbol<LIST_ENTRY>("mOptionRomList");
  const auto* setup = image.Symbol<PlatformSetupData>("mPlatformSetup");
  bool scanned = head != nullptr && head->ForwardLink != nullptr;
  bool secondSkipped = scanned && setup != nullptr && (setup->SetupOption0 != 0 || setup->SetupOption1 != 0);
  std::map<int, bool> found;
  for (const ScanRead& scan : ScanReads(volumes)) {
    const SectionRead& read = *scan.read;
    if (EFI_ERROR(read.status) || !read.allocated) continue;
    found[FileIndex(read.file)] = true;
    RomInspection inspection = InspectOptionRom(read.bytes);
    if (inspection.skipReason) {
      skipped.push_back({{"file", GuidText(read.file)},
                         {"reason", fmt::format("{} (volume '{}')", *inspection.skipReason,
                                                volumes.At(read.volume).name)},
                         {"generation", scan.generation}});
    }
  }
  if (scanned) {
    for (int file = 0; file < 2; ++file) {
      if (file == 1 && secondSkipped) {
        skipped.push_back({{"file", GuidText(kOptionRomFiles[file])},
                           {"reason", "not scanned: SetupOption0 or SetupOption1 of AmdPlatformSetup is nonzero"}});
      } else if (!found[file]) {
        skipped.push_back({{"file", GuidText(kOptionRomFiles[file])},
                           {"reason", "no installed firmware volume yields its raw section"}});
      }
    }
  }
  out["skipped"] = std::move(skipped);

  nlohmann::json rejected = nlohmann::json::array();
  for (const RejectedVolume& volume : volumes.Rejected()) {
    rejected.push_back({{"volume", volume.name}, {"reason", volume.reason}});
  }
  out["rejected_volumes"] = std::move(rejected);
  return out;
}

}  // namespace sim
