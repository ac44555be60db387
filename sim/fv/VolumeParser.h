// Reads a PI firmware volume image: checks the header, walks the FFS files and their sections,
// and never reads outside the image. A malformed volume yields a reason instead of files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"

namespace sim::fv {

struct FfsSection {
  std::uint8_t type = 0;
  std::size_t offset = 0;      // of the section header, from the start of the volume
  std::size_t headerSize = 0;  // 4, or 8 for the extended-size form
  std::span<const std::uint8_t> data;  // the bytes after the section header
};

struct FfsFile {
  EFI_GUID name{};
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;
  std::uint8_t state = 0;      // state bits as they read with erase polarity 0
  std::size_t offset = 0;      // of the file header, from the start of the volume
  std::size_t headerSize = 0;  // 0x18, or 0x20 for a large file
  std::size_t size = 0;        // header and data
  std::span<const std::uint8_t> data;
  bool visible = false;        // its data is valid and it is not deleted: readers see it
  std::vector<FfsSection> sections;  // for visible files of a sectioned type
};

struct ParsedVolume {
  std::string error;  // empty when the volume is well formed
  EFI_GUID fileSystem{};
  std::uint32_t attributes = 0;
  std::uint64_t length = 0;
  std::optional<EFI_GUID> name;  // from the extended header
  std::vector<FfsFile> files;    // in volume order, pad files included
  bool Ok() const { return error.empty(); }
};

ParsedVolume ParseVolume(std::span<const std::uint8_t> image);

// The checks of the volume header alone (signature, revision, lengths, checksum, block map),
// whatever its file system: empty when the header is sound.
std::string CheckVolumeHeader(std::span<const std::uint8_t> image);
bool IsFfsFileSystem(const EFI_GUID& fileSystem);

// Whether files of this type hold a section stream.
bool IsSectionedFileType(std::uint8_t type);

// Sections of one file's data, in order; `baseOffset` is where the data begins in the volume.
// On a malformed stream `error` names the offset and the fault.
struct ParsedSections {
  std::string error;
  std::vector<FfsSection> sections;
};
ParsedSections ParseSections(std::span<const std::uint8_t> data, std::size_t baseOffset);

// The first visible file of that name (pad files have no name to find), or nullptr.
const FfsFile* FindFile(const ParsedVolume& volume, const EFI_GUID& name);

}  // namespace sim::fv
