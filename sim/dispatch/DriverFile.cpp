/*
 * Converts between firmware files and the DriverFile record the dispatcher works on. Files from a
 * parsed volume go straight through DriverFileFrom. A stand-alone file is first placed in a
 * temporary volume, so that the volume parser checks it and the same conversion applies; writing
 * one goes the other way, building a volume and cutting the file out. Both directions rely on the
 * same erase polarity and the same offset of the first file.
 */
#include "sim/dispatch/DriverFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sim/fv/PiFirmwareVolume.h"

namespace sim::dispatch {
namespace {

// A stand-alone file is read and written inside a volume whose erased bytes are zero, so
// that its state byte is stored as it reads.
constexpr std::uint32_t kZeroPolarityAttributes =
    fv::kFvb2ReadEnabledCap | fv::kFvb2ReadStatus | fv::kFvb2MemoryMapped | fv::kFvb2Alignment8;
// Offset of the first file in the temporary volumes: the fixed header and two block-map entries.
// It must match the layout BuildVolume writes, or the copies below land in or start from the wrong
// place.
constexpr std::size_t kVolumeHeaderLength = sizeof(fv::FirmwareVolumeHeader) + 2 * sizeof(fv::FvBlockMapEntry);

// Reads little-endian 16-bit units up to a zero unit or the end of the data; an odd last byte is
// ignored. The bytes 41 00 give 'A', while E9 00 gives '?'.
std::string Ucs2Name(std::span<const std::uint8_t> data) {
  std::string name;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name;
}

}  // namespace

DriverFile DriverFileFrom(const fv::FfsFile& file, std::string origin) {
  DriverFile driver;
  driver.origin = std::move(origin);
  driver.name = file.name;
  driver.type = file.type;
  // Kept apart from the name itself, so that a first name section holding an empty string still
  // counts and a later one does not replace it.
  bool named = false;
  for (const fv::FfsSection& section : file.sections) {
    driver.sectionTypes.push_back(section.type);
    // Copied because ReadFfsFile parses a local volume that is gone once it returns.
    std::vector<std::uint8_t> data(section.data.begin(), section.data.end());
    // An empty section still fills the optional, so it is not mistaken for a file without an
    // expression.
    if (section.type == kSectionDxeDepex && !driver.depex) driver.depex = std::move(data);
    else if (section.type == kSectionPe32 && !driver.pe32) driver.pe32 = std::move(data);
    else if (section.type == fv::kSectionUserInterface && !named) {
      driver.userInterface = Ucs2Name(section.data);
      named = true;
    }
  }
  return driver;
}

std::vector<DriverFile> DriverFilesIn(const fv::ParsedVolume& volume, const std::string& origin) {
  std::vector<DriverFile> drivers;
  for (std::size_t i = 0; i < volume.files.size(); ++i) {
    const fv::FfsFile& file = volume.files[i];
    if (file.visible && file.type == kFileTypeDriver) {
      // The number is the position among all files of the volume, not among the drivers: a driver
      // after one skipped file is "file 1".
      drivers.push_back(DriverFileFrom(file, fmt::format("{} file {}", origin, i)));
    }
  }
  return drivers;
}

FfsRead ReadFfsFile(std::span<const std::uint8_t> bytes, std::string origin) {
  FfsRead read;
  auto fail = [&](std::string reason) {
    read.error = fmt::format("{}: {}", origin, reason);
    return read;
  };
  if (bytes.size() < sizeof(fv::FfsFileHeader)) {
    return fail(fmt::format("{} bytes are too short for a file header", bytes.size()));
  }
  fv::FfsFileHeader2 header{};
  // Copies no more than there is; the rest of the header stays zero until the large-file check
  // below has confirmed the length.
  std::memcpy(&header, bytes.data(), std::min(sizeof header, bytes.size()));
  const bool large = (header.Common.Attributes & fv::kFfsAttribLargeFile) != 0;
  if (large && bytes.size() < sizeof header) {
    return fail(fmt::format("{} bytes are too short for a large-file header", bytes.size()));
  }
  const std::uint64_t declared = large ? header.ExtendedSize : fv::ReadSize24(header.Common.Size);
  // The sizes must match exactly, so a truncated file and one with trailing bytes are both turned
  // away.
  if (declared != bytes.size()) {
    return fail(fmt::format("the header gives a size of {:#x} but the file has {:#x} bytes", declared, bytes.size()));
  }
  // Only a file whose highest state bit says its data is valid is a written file.
  const std::uint8_t state = header.Common.State;
  // Accepts values whose highest set bit is the data-valid bit: 0x07 passes, while 0x03 lacks the
  // bit and 0x0F has a higher one.
  if (state < fv::kFileDataValid || state >= 2 * fv::kFileDataValid) {
    return fail(fmt::format("state {:#04x} is not that of a written file (0x07)", state));
  }
  fv::VolumeSpec holder;
  holder.attributes = kZeroPolarityAttributes;
  if (large) holder.fileSystem = fv::kFfs3FileSystemGuid;
  // Leaves room for the file and one more file header, so the copy below stays inside the volume.
  holder.minimumSize = kVolumeHeaderLength + bytes.size() + sizeof(fv::FfsFileHeader);
  std::vector<std::uint8_t> volume = fv::BuildVolume(holder);
  // The bytes go in unchanged instead of through the builder, which would write a header of its
  // own; this way the parser judges the file's own header and checksums.
  std::copy(bytes.begin(), bytes.end(), volume.begin() + kVolumeHeaderLength);

  fv::ParsedVolume parsed = fv::ParseVolume(volume);
  if (!parsed.Ok()) {
    // Subtract the given offset from one in the parser's message to get the position in the
    // stand-alone file.
    return fail(fmt::format("{} (offsets as in a volume that holds the file at {:#x})", parsed.error,
                            kVolumeHeaderLength));
  }
  if (parsed.files.empty() || !parsed.files.front().visible) {
    return fail("the volume parser does not see the file");  // the state was checked above
  }
  const fv::FfsFile& file = parsed.files.front();
  read.file = DriverFileFrom(file, origin);
  read.spec.name = file.name;
  read.spec.type = file.type;
  // The body is carried over as raw bytes, not taken apart into sections.
  read.spec.body = std::vector<std::uint8_t>(file.data.begin(), file.data.end());
  read.spec.checksumData = (file.attributes & fv::kFfsAttribChecksum) != 0;
  read.spec.largeHeader = (file.attributes & fv::kFfsAttribLargeFile) != 0;
  read.spec.state = file.state;
  return read;
}

bool LooksLikeFfsFile(std::span<const std::uint8_t> head) {
  if (head.size() < sizeof(fv::FfsFileHeader)) return false;
  const bool large = (head[offsetof(fv::FfsFileHeader, Attributes)] & fv::kFfsAttribLargeFile) != 0;
  const std::size_t length = large ? sizeof(fv::FfsFileHeader2) : sizeof(fv::FfsFileHeader);
  // An all-zero buffer would pass the sum below, so type zero is ruled out first.
  if (head.size() < length || head[offsetof(fv::FfsFileHeader, Type)] == 0) return false;
  // The header sums to zero with its state and file checksum taken as zero.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (i == offsetof(fv::FfsFileHeader, State) || i == offsetof(fv::FfsFileHeader, FileChecksum)) continue;
    // The sum wraps at 256: F0 and 10 add up to 0x100, which counts as zero.
    sum = static_cast<std::uint8_t>(sum + head[i]);
  }
  return sum == 0;
}

std::vector<std::uint8_t> BuildFfsFile(const fv::FileSpec& spec) {
  fv::VolumeSpec holder;
  holder.attributes = kZeroPolarityAttributes;
  if (spec.largeHeader) holder.fileSystem = fv::kFfs3FileSystemGuid;
  holder.files.push_back(spec);
  std::vector<std::uint8_t> volume = fv::BuildVolume(holder);
  // The builder places the first file right after the header; its size is in its header.
  const std::size_t at = kVolumeHeaderLength;
  fv::FfsFileHeader2 header{};
  std::memcpy(&header, volume.data() + at, sizeof header);
  // The size is read from the header as built, since the spec does not state it; the slice then
  // drops whatever the volume holds after the file.
  std::uint64_t size = (header.Common.Attributes & fv::kFfsAttribLargeFile) ? header.ExtendedSize
                                                                            : fv::ReadSize24(header.Common.Size);
  return std::vector<std::uint8_t>(volume.begin() + at, volume.begin() + at + size);
}

fv::SectionSpec DepexSection(std::vector<std::uint8_t> depex) { return {kSectionDxeDepex, std::move(depex), false}; }

fv::SectionSpec Pe32Section(std::span<const std::uint8_t> image) {
  return {kSectionPe32, std::vector<std::uint8_t>(image.begin(), image.end()), false};
}

}  // namespace sim::dispatch
