/*
 * Builds a tree of the firmware volumes in a flash image, then reports it as JSON or text or
 * copies a file or section out of it. The constructor does the parsing: it scans the image, opens
 * each volume found and recurses into volumes held in file sections, gathering damage messages on
 * the way. The reports and lookups are const walks over that finished tree. Text is rendered from
 * the JSON, so the two agree. The tree holds views of the image bytes, which must outlive it.
 */
#include "sim/fv/Inventory.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/fv/PiFirmwareVolume.h"
#include "sim/base/GuidNames.h"
#include "sim/fv/FvBytes.h"

namespace sim::fv {
namespace {

// Levels below a top-level volume, which has depth 0. Volumes at depths 1 to 4 are opened; one at
// depth 5 is recorded as damage instead, which bounds the recursion on a hostile or corrupt image.
constexpr std::size_t kMaxNesting = 4;

std::string Hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

const char* FileSystemName(const EFI_GUID& guid) {
  if (SameGuid(guid, kFfs2FileSystemGuid)) return "FFS2";
  if (SameGuid(guid, kFfs3FileSystemGuid)) return "FFS3";
  return "unknown";
}

// Null for a GUID not listed here; SectionJson then leaves out guid_name and the reader still has
// the GUID itself.
const char* GuidedName(const EFI_GUID& guid) {
  if (SameGuid(guid, kLzmaSectionGuid)) return "LZMA";
  if (SameGuid(guid, kCrc32SectionGuid)) return "CRC32";
  if (SameGuid(guid, kBrotliSectionGuid)) return "Brotli";
  return nullptr;
}

struct VolumeHeaderFields {
  std::uint16_t checksum = 0;
  std::uint32_t attributes = 0;
  std::uint64_t length = 0;
  EFI_GUID fileSystem{};
};

// Reads the raw header without checking it, so a volume that failed to parse still shows what its
// header claims. Bytes too short for a header give the zero defaults rather than a read past the
// end.
VolumeHeaderFields HeaderFields(std::span<const std::uint8_t> bytes) {
  VolumeHeaderFields fields;
  if (bytes.size() < sizeof(FirmwareVolumeHeader)) return fields;
  FirmwareVolumeHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  fields.checksum = header.Checksum;
  fields.attributes = header.Attributes;
  fields.length = header.FvLength;
  fields.fileSystem = header.FileSystemGuid;
  return fields;
}

// Declared ahead because the two functions call each other: a volume's files hold sections, and a
// section may hold a volume.
nlohmann::json VolumeJson(const InventoryVolume& volume);

// `nestedCursor` is shared by the walk over all files of one volume and points at the next entry
// of volume.nested not yet placed. This works as long as sections are visited in the order in
// which Open added their volumes.
nlohmann::json SectionJson(const SectionNode& node, const InventoryVolume& volume,
                           std::size_t& nestedCursor, std::size_t fileIndex) {
  nlohmann::json out = {{"type", Hex(node.type)}, {"type_name", SectionTypeName(node.type)},
                        {"offset", Hex(node.offset)}, {"size", Hex(node.size)}};
  if (node.guid) {
    out["guid"] = GuidText(*node.guid);
    if (const char* name = GuidedName(*node.guid)) out["guid_name"] = name;
    out["guid_attributes"] = Hex(node.guidAttributes);
  }
  if (node.type == 0x15) out["name"] = UserInterfaceName(node.data);
  // Only encapsulating sections get "opened" and "sections"; "refusal" and "reason" appear just
  // when "opened" is false. SectionText relies on these pairings.
  if (node.encapsulation) {
    out["opened"] = node.opened;
    if (node.decompressed) out["decompressed"] = true;
    if (!node.opened) {
      out["refusal"] = RefusalName(node.refusal);
      out["reason"] = node.reason;
    }
    nlohmann::json children = nlohmann::json::array();
    for (const SectionNode& child : node.children) {
      children.push_back(SectionJson(child, volume, nestedCursor, fileIndex));
    }
    out["sections"] = std::move(children);
  }
  // The nested volume is placed here only if it came from this file and starts at this section's
  // very bytes, compared by address. With nestedFile {2, 2, 5}, the two image sections of file 2
  // take entries 0 and 1, and file 5 takes entry 2. An image section that was not opened for being
  // too deep has no entry, so it gets no "volume" and the cursor stays put.
  if (node.type == kSectionFirmwareVolumeImage && nestedCursor < volume.nested.size() &&
      volume.nestedFile[nestedCursor] == fileIndex && volume.nested[nestedCursor]->bytes.data() == node.data.data()) {
    out["volume"] = VolumeJson(*volume.nested[nestedCursor++]);
  }
  return out;
}

nlohmann::json VolumeJson(const InventoryVolume& volume) {
  VolumeHeaderFields fields = HeaderFields(volume.bytes);
  const ParsedVolume& parsed = volume.opened.parsed;
  // Attributes and checksum are padded to full width, the 0x prefix counting towards it: 0x4feff
  // prints as 0x0004feff and a checksum of 0xab as 0x00ab.
  nlohmann::json out = {{"where", volume.where},
                        {"offset", Hex(volume.offset)},
                        {"size", Hex(fields.length)},
                        {"file_system", GuidText(fields.fileSystem)},
                        {"file_system_name", FileSystemName(fields.fileSystem)},
                        {"attributes", fmt::format("{:#010x}", fields.attributes)},
                        {"header_checksum", fmt::format("{:#06x}", fields.checksum)}};
  if (parsed.name) out["name"] = GuidText(*parsed.name);
  if (!parsed.Ok()) out["error"] = parsed.error;
  nlohmann::json files = nlohmann::json::array();
  std::size_t nestedCursor = 0;
  for (std::size_t i = 0; i < parsed.files.size(); ++i) {
    const FfsFile& file = parsed.files[i];
    FfsFileHeader header;
    // File offsets count from the start of the volume, and the header is copied out because it may
    // lie unaligned. It supplies the two checksum bytes shown below.
    std::memcpy(&header, volume.bytes.data() + file.offset, sizeof header);
    nlohmann::json f = {{"guid", GuidText(file.name)},
                        {"type", Hex(file.type)},
                        {"type_name", FileTypeName(file.type)},
                        {"state", Hex(file.state)},
                        {"visible", file.visible},
                        {"attributes", Hex(file.attributes)},
                        {"offset", Hex(file.offset)},
                        {"size", Hex(file.size)},
                        {"header_checksum", Hex(header.HeaderChecksum)},
                        {"file_checksum", Hex(header.FileChecksum)},
                        {"data_checksummed", (file.attributes & kFfsAttribChecksum) != 0}};
    // opened.files runs parallel to parsed.files, so one index serves both; FindIn depends on the
    // same pairing.
    const SectionTree& tree = volume.opened.files[i];
    if (auto name = FindUserInterfaceName(tree.sections)) f["name"] = *name;
    if (!tree.error.empty()) f["error"] = tree.error;
    // Files that are not visible or whose type holds no sections have no "sections" key at all, as
    // opposed to an empty array.
    if (file.visible && IsSectionedFileType(file.type)) {
      nlohmann::json sections = nlohmann::json::array();
      for (const SectionNode& node : tree.sections) sections.push_back(SectionJson(node, volume, nestedCursor, i));
      f["sections"] = std::move(sections);
    }
    files.push_back(std::move(f));
  }
  out["files"] = std::move(files);
  return out;
}

void SectionText(const nlohmann::json& section, int depth, std::string& out);

// Prints what VolumeJson wrote, so a key renamed or retyped there must change here too. Optional
// keys are tested with contains first, since indexing a const json object with a missing key is
// undefined; numbers arrive already formatted as strings.
void VolumeText(const nlohmann::json& volume, int depth, std::string& out) {
  std::string indent(2 * depth, ' ');
  out += fmt::format("{}volume {} offset {} size {} {} attributes {} checksum {}", indent,
                     volume["where"].get<std::string>(), volume["offset"].get<std::string>(),
                     volume["size"].get<std::string>(), volume["file_system_name"].get<std::string>(),
                     volume["attributes"].get<std::string>(), volume["header_checksum"].get<std::string>());
  if (volume.contains("name")) out += " name " + volume["name"].get<std::string>();
  out += "\n";
  if (volume.contains("error")) out += indent + "  DAMAGED: " + volume["error"].get<std::string>() + "\n";
  for (const auto& file : volume["files"]) {
    out += fmt::format("{}  file {} type {} ({}) state {}{} size {} checksums {}/{}", indent,
                       file["guid"].get<std::string>(), file["type"].get<std::string>(),
                       file["type_name"].get<std::string>(), file["state"].get<std::string>(),
                       file["visible"].get<bool>() ? "" : " (not visible)", file["size"].get<std::string>(),
                       file["header_checksum"].get<std::string>(), file["file_checksum"].get<std::string>());
    if (file.contains("name")) out += " \"" + file["name"].get<std::string>() + "\"";
    out += "\n";
    if (file.contains("sections")) {
      // Each depth is two spaces. For a volume at depth 0, files are indented by 2, their sections
      // by 4 and child sections by 6; a volume inside a top-level section also starts at 6.
      for (const auto& section : file["sections"]) SectionText(section, depth + 2, out);
    }
  }
}

void SectionText(const nlohmann::json& section, int depth, std::string& out) {
  std::string indent(2 * depth, ' ');
  out += fmt::format("{}section {} ({}) offset {} size {}", indent, section["type"].get<std::string>(),
                     section["type_name"].get<std::string>(), section["offset"].get<std::string>(),
                     section["size"].get<std::string>());
  if (section.contains("guid")) {
    out += " guid " + section["guid"].get<std::string>();
    if (section.contains("guid_name")) out += " (" + section["guid_name"].get<std::string>() + ")";
  }
  if (section.contains("name")) out += " \"" + section["name"].get<std::string>() + "\"";
  // "opened" exists for encapsulating sections alone, so plain sections print neither word.
  if (section.contains("opened")) {
    out += section["opened"].get<bool>() ? " opened" : " NOT OPENED (" + section["refusal"].get<std::string>() +
                                                           "): " + section["reason"].get<std::string>();
  }
  out += "\n";
  if (section.contains("sections")) {
    for (const auto& child : section["sections"]) SectionText(child, depth + 1, out);
  }
  if (section.contains("volume")) VolumeText(section["volume"], depth + 1, out);
}

// Counts the volume itself even when it failed to parse, plus everything opened below it. Volumes
// past the nesting limit are not in the tree and so not counted.
std::size_t CountVolumes(const InventoryVolume& volume) {
  std::size_t count = 1;
  for (const auto& nested : volume.nested) count += CountVolumes(*nested);
  return count;
}

// Counts the entries of parsed.files whether visible or not, so the total can exceed the number of
// files that can be extracted.
std::size_t CountFiles(const InventoryVolume& volume) {
  std::size_t count = volume.opened.parsed.files.size();
  for (const auto& nested : volume.nested) count += CountFiles(*nested);
  return count;
}

// Searches depth first, a volume's own files before its nested volumes, and stops at the first
// match. `file` and `tree` are set together on a match and left untouched otherwise, so the caller
// must initialise them.
const InventoryVolume* FindIn(const InventoryVolume& volume, const EFI_GUID& name, const FfsFile*& file,
                              const SectionTree*& tree) {
  const ParsedVolume& parsed = volume.opened.parsed;
  if (const FfsFile* found = FindFile(parsed, name)) {
    file = found;
    // FindFile returns a pointer into parsed.files, so its distance from the start is the index:
    // the third file gives 2, which selects the third section tree.
    tree = &volume.opened.files[static_cast<std::size_t>(found - parsed.files.data())];
    return &volume;
  }
  for (const auto& nested : volume.nested) {
    if (const InventoryVolume* in = FindIn(*nested, name, file, tree)) return in;
  }
  return nullptr;
}

}  // namespace

// Types outside the table become "other"; the reports print the number beside the name, so nothing
// is lost.
const char* FileTypeName(std::uint8_t type) {
  switch (type) {
    case 0x01: return "raw";
    case 0x02: return "freeform";
    case 0x03: return "security-core";
    case 0x04: return "pei-core";
    case 0x05: return "dxe-core";
    case 0x06: return "peim";
    case 0x07: return "driver";
    case 0x08: return "combined-peim-driver";
    case 0x09: return "application";
    case 0x0A: return "mm";
    case 0x0B: return "firmware-volume-image";
    case 0x0C: return "combined-mm-dxe";
    case 0x0D: return "mm-core";
    case 0x0E: return "mm-standalone";
    case 0x0F: return "mm-core-standalone";
    case 0xF0: return "pad";
    default: return "other";
  }
}

ImageInventory::ImageInventory(std::span<const std::uint8_t> image) : scan_(ScanFlashImage(image)) {
  // Only headers that do not hold together count as damage. A sound volume with another file
  // system, such as a variable store, is listed under "others" and leaves the damage list alone.
  for (const FlashOther& other : scan_.others) {
    if (other.damaged) damage_.push_back(fmt::format("@{:#x}: {}", other.offset, other.reason));
  }
  for (const FlashVolume& volume : scan_.volumes) {
    volumes_.push_back(Open(fmt::format("@{:#x}", volume.offset), volume.offset, volume.bytes, 0));
  }
}

// Returns a volume even when parsing fails, so the report can show it with its error. Messages are
// added as the walk meets them: a file's own section damage comes before that of the volumes
// inside it.
std::unique_ptr<InventoryVolume> ImageInventory::Open(std::string where, std::size_t offset,
                                                      std::span<const std::uint8_t> bytes, std::size_t depth) {
  auto volume = std::make_unique<InventoryVolume>();
  volume->where = std::move(where);
  volume->offset = offset;
  volume->bytes = bytes;
  volume->opened = OpenVolume(bytes);
  const ParsedVolume& parsed = volume->opened.parsed;
  if (!parsed.Ok()) {
    damage_.push_back("volume " + volume->where + ": " + parsed.error);
    return volume;
  }
  for (std::size_t i = 0; i < parsed.files.size(); ++i) {
    std::string file = GuidText(parsed.files[i].name);
    NoteDamage(*volume, volume->opened.files[i].sections, file);
    std::vector<const SectionNode*> images;
    CollectVolumeImages(volume->opened.files[i].sections, images);
    for (const SectionNode* section : images) {
      // The path names the file but not the section, so two volume images in one file share the
      // same path, for example "@0x0/" followed by the file GUID.
      std::string nestedWhere = volume->where + "/" + file;
      // At depth 4 the next level would be 5, above the limit, so the image is reported and
      // skipped. The check must come before the call to Open, which would otherwise recurse
      // further.
      if (depth + 1 > kMaxNesting) {
        damage_.push_back(fmt::format("volume {}: nested deeper than {} levels", nestedWhere, kMaxNesting));
        continue;
      }
      volume->nested.push_back(Open(nestedWhere, 0, section->data, depth + 1));
      // Must grow in step with `nested`: entry k names the file that entry k of `nested` came
      // from, and SectionJson matches on it.
      volume->nestedFile.push_back(i);
    }
  }
  return volume;
}

void ImageInventory::NoteDamage(const InventoryVolume& volume, const std::vector<SectionNode>& sections,
                                const std::string& file) {
  for (const SectionNode& node : sections) {
    // An unsupported encapsulation is a limit of the reader rather than a fault in the image. It
    // stays out of the damage list but still shows as not opened in the reports.
    if (node.encapsulation && !node.opened && node.refusal != Refusal::Unsupported) {
      damage_.push_back(fmt::format("volume {} file {}: {} section at {:#x}: {}", volume.where, file,
                                    SectionTypeName(node.type), node.offset, node.reason));
    }
    NoteDamage(volume, node.children, file);
  }
}

std::size_t ImageInventory::VolumeCount() const {
  std::size_t count = 0;
  for (const auto& volume : volumes_) count += CountVolumes(*volume);
  return count;
}

std::size_t ImageInventory::FileCount() const {
  std::size_t count = 0;
  for (const auto& volume : volumes_) count += CountFiles(*volume);
  return count;
}

// A damaged header appears twice, under "others" with its offset and in "damage" as a message.
nlohmann::json ImageInventory::Json() const {
  nlohmann::json out;
  out["volumes"] = nlohmann::json::array();
  for (const auto& volume : volumes_) out["volumes"].push_back(VolumeJson(*volume));
  out["others"] = nlohmann::json::array();
  for (const FlashOther& other : scan_.others) {
    out["others"].push_back(
        {{"offset", Hex(other.offset)}, {"size", Hex(other.length)}, {"damaged", other.damaged}, {"reason", other.reason}});
  }
  out["volume_count"] = VolumeCount();
  out["file_count"] = FileCount();
  out["damage"] = damage_;
  return out;
}

std::string ImageInventory::Text() const {
  nlohmann::json json = Json();
  std::string out;
  for (const auto& volume : json["volumes"]) VolumeText(volume, 0, out);
  for (const auto& other : json["others"]) {
    out += fmt::format("not a volume: offset {} size {}: {}\n", other["offset"].get<std::string>(),
                       other["size"].get<std::string>(), other["reason"].get<std::string>());
  }
  out += fmt::format("{} volumes, {} files\n", VolumeCount(), FileCount());
  for (const std::string& damage : damage_) out += "DAMAGED: " + damage + "\n";
  return out;
}

// Sets either `bytes` or `error`. Volumes are searched in image order and the first file with the
// name wins, even if a later volume holds another. The result is a copy, so it does not depend on
// the inventory staying alive.
ImageInventory::Extracted ImageInventory::Extract(const EFI_GUID& name, std::optional<std::uint8_t> sectionType) const {
  Extracted result;
  const FfsFile* file = nullptr;
  const SectionTree* tree = nullptr;
  for (const auto& volume : volumes_) {
    if (FindIn(*volume, name, file, tree) != nullptr) break;
  }
  if (file == nullptr) {
    result.error = "no visible file " + GuidText(name) + " in any volume";
    return result;
  }
  // Without a section type the whole file data is returned, whatever the file's type. An empty
  // file gives an empty vector, which differs from `bytes` being unset on an error.
  if (!sectionType) {
    result.bytes.emplace(file->data.begin(), file->data.end());
    return result;
  }
  if (!IsSectionedFileType(file->type)) {
    result.error = fmt::format("file {} of type {:#x} holds no sections", GuidText(name), file->type);
    return result;
  }
  // Instance 0 asks for the first section of the type.
  SectionMatch match = FindSection(tree->sections, *sectionType, 0);
  // Tested before the missing-section case, because the wanted section may lie inside the
  // encapsulation that could not be opened; reporting it as absent would mislead.
  if (match.refused != nullptr) {
    result.error = fmt::format("file {}: {} section at {:#x} cannot be opened: {}", GuidText(name),
                               SectionTypeName(match.refused->type), match.refused->offset, match.refused->reason);
    return result;
  }
  if (match.section == nullptr) {
    result.error = fmt::format("file {} has no section of type {:#x}", GuidText(name), *sectionType);
    return result;
  }
  result.bytes.emplace(match.section->data.begin(), match.section->data.end());
  return result;
}

}  // namespace sim::fv
