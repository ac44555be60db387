// Writes PI firmware volume images (FFS2 or FFS3) for boards and tests: the header with its
// checksum and block map, an optional extended header, FFS files with their checksums and
// state bits, and section streams.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Base.h"
#include "sim/fv/PiFirmwareVolume.h"

namespace sim::fv {

inline constexpr std::uint8_t kSectionRaw = 0x19;
inline constexpr std::uint8_t kSectionVersion = 0x14;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionFreeformSubtypeGuid = 0x18;

struct SectionSpec {
  std::uint8_t type = kSectionRaw;
  std::vector<std::uint8_t> body;  // the bytes after the section header
  bool extendedHeader = false;     // the extended-size form even when the size would fit 24 bits
};

SectionSpec RawSection(std::vector<std::uint8_t> data);
SectionSpec UserInterfaceSection(std::u16string_view name);
SectionSpec VersionSection(std::uint16_t buildNumber, std::u16string_view text);
SectionSpec FreeformSubtypeSection(const EFI_GUID& subtype, std::vector<std::uint8_t> data);

// Encapsulating sections around a child stream (each child 4-byte aligned, as in a file).
std::vector<std::uint8_t> BuildSectionStream(const std::vector<SectionSpec>& sections);
// EFI_SECTION_COMPRESSION; a compression type other than 0 only labels the bytes.
SectionSpec CompressionSection(const std::vector<SectionSpec>& children, std::uint8_t compressionType = 0);
// EFI_SECTION_GUID_DEFINED with `extra` header bytes between its header and `payload`.
SectionSpec GuidDefinedSection(const EFI_GUID& guid, std::uint16_t attributes, std::vector<std::uint8_t> payload,
                               std::vector<std::uint8_t> extra = {});
// The children LZMA-compressed ("alone" format with the size declared), processing required.
SectionSpec LzmaSection(const std::vector<SectionSpec>& children);
// The children with their CRC32, the auth-status attribute set.
SectionSpec Crc32Section(const std::vector<SectionSpec>& children);
SectionSpec FirmwareVolumeImageSection(std::vector<std::uint8_t> volume);
// LZMA "alone" bytes of `data`, the size declared in the header.
std::vector<std::uint8_t> LzmaAloneCompress(std::span<const std::uint8_t> data);

inline constexpr std::uint8_t kFileStateValid = kFileHeaderConstruction | kFileHeaderValid | kFileDataValid;

struct FileSpec {
  EFI_GUID name{};
  std::uint8_t type = kFileTypeFreeform;
  std::vector<SectionSpec> sections;
  std::optional<std::vector<std::uint8_t>> body;  // the file data as it stands, instead of sections
  bool checksumData = true;  // FFS_ATTRIB_CHECKSUM with a data checksum; otherwise the fixed 0xAA
  bool largeHeader = false;  // the large-file header (FFS3), also taken when the size needs it
  std::uint8_t state = kFileStateValid;  // as it reads with erase polarity 0
};

FileSpec PadFile(std::size_t dataSize);

struct VolumeSpec {
  EFI_GUID fileSystem = kFfs2FileSystemGuid;
  std::uint32_t attributes =
      kFvb2ReadEnabledCap | kFvb2ReadStatus | kFvb2MemoryMapped | kFvb2ErasePolarity | kFvb2Alignment8;
  std::uint32_t blockSize = 0x1000;
  std::optional<EFI_GUID> name;  // writes an extended header naming the volume
  std::vector<FileSpec> files;
  std::size_t minimumSize = 0;
};

// The largest file an FFS2 volume holds: the 24-bit size of its file header. A larger file
// needs the large-file header, which only FFS3 has.
inline constexpr std::uint64_t kFfs2MaxFileSize = 0xFFFFFF;
// The size of the file with the small header, as BuildVolume decides between the two.
std::uint64_t SmallHeaderFileSize(const FileSpec& file);

// Throws std::invalid_argument for what the format cannot hold (a large file in FFS2, a
// zero block size).
std::vector<std::uint8_t> BuildVolume(const VolumeSpec& spec);

// For tests that change a field and want the checksums to stay right around the change.
void FixVolumeHeaderChecksum(std::span<std::uint8_t> volume);
void FixFileHeaderChecksum(std::span<std::uint8_t> volume, std::size_t fileOffset);

// Offset of the header of the first file of that name in a built volume (no validation).
std::optional<std::size_t> FileOffset(std::span<const std::uint8_t> volume, const EFI_GUID& name);

}  // namespace sim::fv
