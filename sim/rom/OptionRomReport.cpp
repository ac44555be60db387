/*
 * Turns the platform's records of section reads, ROM answers and registry entries into report
 * structures and test JSON. Scan reads are filtered and grouped into runs, registry entries are
 * tied to a run through their buffer address, and InspectOptionRom supplies the skip reasons for
 * the JSON. ROM answers are traced back to a section by comparing contents. The report functions
 * take a shared digest cache that refers to bytes held by the volumes and the answers, so those
 * must stay in place while the cache is in use.
 */
#include "sim/rom/OptionRomReport.h"

#include <fmt/format.h>
#include <sha2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "PlatformPkg/PlatformPciDxe/PciExpansionRom.h"
#include "PlatformPkg/PlatformPciDxe/PlatformPciDxe.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/FirmwareVolumes.h"
#include "sim/image/DriverImage.h"
#include "sim/image/DriverStateView.h"
#include "sim/pci/PciBusDriver.h"
#include "sim/base/GuidNames.h"
#include "sim/rom/OptionRomInspector.h"

namespace sim {
namespace {

// The position in this array is the file's index, and ScanReads takes a rising index as progress
// within one run. Reordering the files would change how reads are grouped.
constexpr EFI_GUID kOptionRomFiles[] = {kFirstOptionRomFile, kSecondOptionRomFile};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives 0 or 1 for the two option ROM files and -1 for any other, which ScanReads uses as its
// filter.
int FileIndex(const EFI_GUID& file) {
  for (int i = 0; i < 2; ++i) {
    if (SameGuid(file, kOptionRomFiles[i])) return i;
  }
  return -1;
}

template <class T>
std::optional<T> ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The offset is tested first so that the subtraction cannot wrap; comparing the remainder also
  // avoids an overflowing offset + sizeof(T).
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The PCI data structure of an expansion ROM image, as any reader of the format finds it.
std::optional<PCI_DATA_STRUCTURE> DataStructureOf(std::span<const std::uint8_t> rom) {
  auto header = ReadAt<PCI_EXPANSION_ROM_HEADER>(rom, 0);
  if (!header || header->Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE) return std::nullopt;
  auto pcir = ReadAt<PCI_DATA_STRUCTURE>(rom, header->PcirOffset);
  if (!pcir || pcir->Signature != PCI_DATA_STRUCTURE_SIGNATURE) return std::nullopt;
  return pcir;
}

// The scan's reads, each with the scan run it belonged to (for the option ROM tests' view).
struct ScanRead {
  const SectionRead* read;
  unsigned generation;
};

// Rebuilds the scan runs from the order of the reads, as the records carry no run number. The
// result points into the volumes' own records and must not outlive them.
std::vector<ScanRead> ScanReads(const FirmwareVolumes& volumes) {
  std::vector<ScanRead> result;
  unsigned generation = 0;
  int previousFile = -1;
  std::size_t previousVolume = 0;
  bool previousFound = false;
  for (const SectionRead& read : volumes.SectionReads()) {
    int file = FileIndex(read.file);
    // Reads of other files, other section types or later instances do not count as scan reads, and
    // they do not break a run either.
    if (file < 0 || read.sectionType != EFI_SECTION_RAW || read.instance != 0) continue;
    // A run goes on when it moves to the later file, or tries the same file on a later volume
    // after a miss. Reads of file 0 on volume 0 (miss), file 0 on volume 1 (found), file 1 on
    // volume 0, then file 0 on volume 0 get runs 1, 1, 1, 2. The test against 0 makes the first
    // read open run 1.
    bool continues = generation != 0 && (file > previousFile ||
                                         (file == previousFile && !previousFound && read.volume > previousVolume));
    if (!continues) ++generation;
    result.push_back({&read, generation});
    previousFile = file;
    previousVolume = read.volume;
    // A successful status alone is not enough: without an allocated buffer the file counts as
    // missed, and a later volume may still continue the run.
    previousFound = !EFI_ERROR(read.status) && read.allocated;
  }
  return result;
}

}  // namespace

std::string Sha256Text(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA2_CTX context;
  SHA256Init(&context);
  SHA256Update(&context, bytes.data(), bytes.size());
  SHA256Final(digest, &context);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text(2 * sizeof digest, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    // The high half of the byte comes first, so 0x3F is written as "3f".
    text[2 * i] = kHexDigits[digest[i] >> 4];
    text[2 * i + 1] = kHexDigits[digest[i] & 0xF];
  }
  return text;
}

// Searches by content, not by address, so equal bytes in different buffers share a digest. The
// search is linear, with one entry per distinct content.
std::string ContentDigests::Of(std::span<const std::uint8_t> bytes) {
  auto same = std::find_if(known_.begin(), known_.end(), [&](const auto& known) {
    return std::equal(known.first.begin(), known.first.end(), bytes.begin(), bytes.end());
  });
  // The iterator is taken from insert because growing the vector invalidates the old one. Only the
  // span is stored, not a copy of the bytes.
  if (same == known_.end()) same = known_.insert(known_.end(), {bytes, Sha256Text(bytes)});
  return same->second;
}

RomAnswerReport RomAnswerOf(const RomRequest& request, const HandedOutRom& handed, const FirmwareVolumes& volumes,
                            ContentDigests& digests) {
  RomAnswerReport answer;
  answer.bdf = BdfText(request.bus, request.device, request.function);
  answer.vendorId = Hex16Text(request.vendorId);
  answer.deviceId = Hex16Text(request.deviceId);
  answer.status = request.status;
  answer.romSize = request.romSize;
  // A failed request, or one without an image address, reports the request's fields only; the
  // digest, IDs and source stay unset.
  if (EFI_ERROR(request.status) || request.romImage == 0) {
    return answer;
  }
  std::span<const std::uint8_t> bytes = handed.bytes;
  answer.sha256 = digests.Of(bytes);
  if (auto pcir = DataStructureOf(bytes)) {
    answer.pcirVendorId = Hex16Text(pcir->VendorId);
    answer.pcirDeviceId = Hex16Text(pcir->DeviceId);
  }
  const SectionRead* closest = nullptr;
  std::uint64_t fewest = 0;
  for (const SectionRead& read : volumes.SectionReads()) {
    // Only successful reads of exactly the same size are candidates, which also keeps both
    // comparisons below inside their buffers.
    if (EFI_ERROR(read.status) || read.bytes.size() != bytes.size()) continue;
    // The first identical section is the closest: none can come closer.
    if (std::memcmp(read.bytes.data(), bytes.data(), bytes.size()) == 0) {
      closest = &read;
      fewest = 0;
      break;
    }
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) differing += read.bytes[i] != bytes[i];
    // Strictly fewer, so the earliest read wins a tie. If the candidates differ in 5, 1 and 1
    // bytes, the second is chosen and bytesDiffering becomes 1.
    if (closest == nullptr || differing < fewest) {
      closest = &read;
      fewest = differing;
    }
  }
  // Without a candidate of the same size, the source fields are left as they were and no origin is
  // claimed.
  if (closest != nullptr) {
    answer.romFile = GuidText(closest->file);
    answer.romVolume = volumes.At(closest->volume).name;
    answer.differsFromSection = fewest != 0;
    answer.bytesDiffering = fewest;
  }
  return answer;
}

OptionRomsReport OptionRomsOf(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes,
                              ContentDigests& digests) {
  OptionRomsReport out;
  RegistryState registry = DriverStateView(image).OptionRomRegistry(ram);
  // The report keeps an unavailable registry apart from an error met while reading it;
  // ReadOptionRomRegistry folds the two into one.
  out.registryUnavailable = std::move(registry.unavailable);
  out.registryError = std::move(registry.error);
  out.registry.reserve(registry.entries.size());
  for (const RegistryEntryState& entry : registry.entries) {
    out.registry.push_back({GuidText(entry.file), Hex16Text(entry.vendorId), Hex16Text(entry.deviceId), entry.romSize});
  }
  out.sectionReads.reserve(volumes.SectionReads().size());
  for (const SectionRead& read : volumes.SectionReads()) {
    SectionReadReport& shown = out.sectionReads.emplace_back(
        SectionReadReport{GuidText(read.file), volumes.At(read.volume).name, read.status, read.size, std::nullopt});
    // A failed read is still listed, with no digest.
    if (!EFI_ERROR(read.status)) shown.sha256 = digests.Of(read.bytes);
  }
  out.rejectedVolumes.reserve(volumes.Rejected().size());
  for (const RejectedVolume& volume : volumes.Rejected()) {
    out.rejectedVolumes.push_back({volume.name, volume.reason});
  }
  return out;
}

RegistryView ReadOptionRomRegistry(const DriverImage& image, const PhysicalMemory& ram, const FirmwareVolumes& volumes) {
  RegistryView view;
  RegistryState state = DriverStateView(image).OptionRomRegistry(ram);
  // Being unavailable takes precedence over a walk error. Entries returned along with an error are
  // still processed below.
  view.error = state.unavailable ? state.unavailable : state.error;
  std::vector<ScanRead> reads = ScanReads(volumes);
  std::size_t cursor = 0;
  for (const RegistryEntryState& entry : state.entries) {
    // Copies the registry entry into the base part and starts at generation 0, which remains if no
    // scan read matches.
    RegistryEntryView out{entry, 0};
    // Buffers can be reused after a skipped image was freed: match reads in order.
    for (std::size_t i = cursor; i < reads.size(); ++i) {
      if (reads[i].read->allocated && reads[i].read->buffer == out.romImage) {
        // The cursor stays on the matching read instead of moving past it, because one image can
        // have several entries. For reads of buffers A, B and entries A, A, B it stays at 0 twice,
        // then moves to 1. An entry without a match leaves it where it was.
        cursor = i;
        out.generation = reads[i].generation;
        break;
      }
    }
    view.entries.push_back(out);
  }
  return view;
}

// Returns the first entry matching all three values, or null. The pointer refers into
// registry.entries, so it lasts only as long as that vector is unchanged.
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
  // Set explicitly so that an empty registry appears as [] and not as a missing key.
  out["registry"] = nlohmann::json::array();
  for (const RegistryEntryView& entry : registry.entries) {
    out["registry"].push_back({{"file", GuidText(entry.file)},
                               {"vendor_id", Hex16Text(entry.vendorId)},
                               {"device_id", Hex16Text(entry.deviceId)},
                               {"size", entry.romSize},
                               {"generation", entry.generation}});
  }
  if (registry.error) out["registry_error"] = *registry.error;

  nlohmann::json skipped = nlohmann::json::array();
  // Both maps are keyed by file index: read marks a file that was asked for, found one that
  // yielded an allocated section at least once.
  std::map<int, bool> read;
  std::map<int, bool> found;
  for (const ScanRead& scan : ScanReads(volumes)) {
    const SectionRead& section = *scan.read;
    read[FileIndex(section.file)] = true;
    if (EFI_ERROR(section.status) || !section.allocated) continue;
    found[FileIndex(section.file)] = true;
    // The verdict comes from the bytes handed out, not from the driver's registry, so tests can
    // compare the two. An image skipped in several runs is listed once for each.
    RomInspection inspection = InspectOptionRom(section.bytes);
    if (inspection.skipReason) {
      skipped.push_back({{"file", GuidText(section.file)},
                         {"reason", fmt::format("{} (volume '{}')", *inspection.skipReason,
                                                volumes.At(section.volume).name)},
                         {"generation", scan.generation}});
    }
  }
  // If no scan read took place, neither file is reported as missing. Otherwise each file without a
  // usable section gets one entry covering all runs, hence without a generation.
  if (!read.empty()) {
    for (int file = 0; file < 2; ++file) {
      if (!read[file]) {
        skipped.push_back({{"file", GuidText(kOptionRomFiles[file])}, {"reason", "never read from any volume"}});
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
