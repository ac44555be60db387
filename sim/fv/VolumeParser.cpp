/*
 * Turns the bytes of a firmware volume into a list of files and sections, or into a text saying
 * why it could not. ParseVolume first has CheckVolumeHeader establish the lengths, then walks the
 * files from the end of the headers and hands the data of visible sectioned files to
 * ParseSections. Each length read from the image is compared with the bytes that remain before it
 * is used to slice or advance. The resulting data spans point into the caller's image, which must
 * outlive them.
 */
#include "sim/fv/VolumeParser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/fv/PiFirmwareVolume.h"
#include "sim/base/GuidNames.h"
#include "sim/fv/FvBytes.h"

namespace sim::fv {
namespace {

// The alignment must be a power of two for the mask to work.
constexpr std::size_t Align(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The state a file is in: its highest state bit, after the erase polarity is undone.
std::uint8_t HighestStateBit(std::uint8_t state) {
  // Bits are set one after another as a file progresses, so the highest one tells its current
  // stage: 0x07 yields 0x04. Shifting 0x01 right gives 0 and ends the loop.
  for (std::uint8_t bit = 0x80; bit != 0; bit >>= 1) {
    if (state & bit) return bit;
  }
  return 0;
}

// Relies on CheckVolumeHeader having shown that HeaderLength lies within the image. The entries
// must add up to exactly FvLength before a zero pair ends them; 3 blocks of 0x1000 match a length
// of 0x3000.
std::string CheckBlockMap(std::span<const std::uint8_t> image, const FirmwareVolumeHeader& header) {
  std::uint64_t total = 0;
  for (std::size_t at = sizeof(FirmwareVolumeHeader); at + sizeof(FvBlockMapEntry) <= header.HeaderLength;
       at += sizeof(FvBlockMapEntry)) {
    auto entry = ReadAt<FvBlockMapEntry>(image, at);
    if (entry.NumBlocks == 0 && entry.Length == 0) {
      if (total != header.FvLength) {
        return fmt::format("block map covers {:#x} bytes but FvLength is {:#x}", total, +header.FvLength);
      }
      return {};
    }
    if (entry.NumBlocks == 0 || entry.Length == 0) {
      return fmt::format("block map entry at {:#x} has {} blocks of {:#x} bytes", at, +entry.NumBlocks,
                         +entry.Length);
    }
    total += std::uint64_t{entry.NumBlocks} * entry.Length;  // at most 2^64 - 2^33 + 1 per entry
    // Testing after each entry keeps the total at or below FvLength before the next addition, so
    // the 64-bit sum cannot wrap for images under about 8 GiB.
    if (total > header.FvLength) {
      return fmt::format("block map covers more than FvLength {:#x}", +header.FvLength);
    }
  }
  return "block map has no terminating entry inside the header";
}

}  // namespace

// The range leaves out raw files below it and pad files above it, whose data need not be a section
// stream.
bool IsSectionedFileType(std::uint8_t type) { return type >= kFileTypeFreeform && type <= 0x0F; }

// Empty data gives no sections and no error. After an error, the sections read before the fault
// remain in the result, so callers must test error first.
ParsedSections ParseSections(std::span<const std::uint8_t> data, std::size_t baseOffset) {
  ParsedSections result;
  std::size_t at = 0;
  // Fewer than four bytes left can only be alignment padding after the last section.
  while (data.size() - at >= sizeof(CommonSectionHeader)) {
    auto common = ReadAt<CommonSectionHeader>(data, at);
    std::uint64_t size = ReadSize24(common.Size);
    std::size_t headerSize = sizeof(CommonSectionHeader);
    // The marker in the 24-bit field means the real size is in the longer header, which must
    // itself fit in the remaining bytes before it is read.
    if (size == kSectionSizeExtended) {
      if (data.size() - at < sizeof(CommonSectionHeader2)) {
        result.error = fmt::format("extended section header at {:#x} is cut off", baseOffset + at);
        return result;
      }
      size = ReadAt<CommonSectionHeader2>(data, at).ExtendedSize;
      headerSize = sizeof(CommonSectionHeader2);
    }
    // Besides rejecting nonsense, this guarantees that the loop moves forward and that size -
    // headerSize below does not wrap.
    if (size < headerSize) {
      result.error = fmt::format("section at {:#x} has size {:#x}, less than its header", baseOffset + at, size);
      return result;
    }
    // Comparing with the remaining bytes avoids computing at + size from an unchecked size.
    if (size > data.size() - at) {
      result.error = fmt::format("section at {:#x} of size {:#x} runs past the end of its file", baseOffset + at,
                                 size);
      return result;
    }
    result.sections.push_back({common.Type, baseOffset + at, headerSize, data.subspan(at + headerSize, size - headerSize)});
    // Alignment counts from the start of the data: a section at 0 of size 0x0D puts the next at
    // 0x10. Stopping when that reaches the end keeps at within the data, which the subtraction in
    // the loop condition needs.
    std::size_t next = Align(at + size, 4);
    if (next >= data.size()) break;
    at = next;
  }
  return result;
}

// The order of the checks matters: FvLength is held against the image first, then HeaderLength
// against FvLength, and only then is HeaderLength used to slice the image for the checksum.
std::string CheckVolumeHeader(std::span<const std::uint8_t> image) {
  if (image.size() < sizeof(FirmwareVolumeHeader) + 2 * sizeof(FvBlockMapEntry)) {
    return fmt::format("image of {} bytes is too short for a volume header", image.size());
  }
  auto header = ReadAt<FirmwareVolumeHeader>(image, 0);
  if (header.Signature != kFvSignature) {
    return fmt::format("signature {:#010x} is not \"_FVH\"", +header.Signature);
  }
  if (header.Revision != kFvHeaderRevision) {
    return fmt::format("header revision {} is not {}", header.Revision, kFvHeaderRevision);
  }
  if (header.FvLength > image.size()) {
    return fmt::format("FvLength {:#x} exceeds the image of {:#x} bytes", +header.FvLength, image.size());
  }
  // The minimum leaves room for one block map entry and the terminator, and the length must be
  // even because the checksum adds 16-bit words.
  if (header.HeaderLength < sizeof(FirmwareVolumeHeader) + 2 * sizeof(FvBlockMapEntry) ||
      header.HeaderLength % 2 != 0 || header.HeaderLength > header.FvLength) {
    return fmt::format("HeaderLength {:#x} does not fit a header with a block map inside FvLength {:#x}",
                       +header.HeaderLength, +header.FvLength);
  }
  // The stored checksum is part of the sum, so an intact header comes to zero.
  if (std::uint16_t sum = Sum16(image.first(header.HeaderLength)); sum != 0) {
    return fmt::format("header checksum does not sum to zero (sum {:#06x})", sum);
  }
  return CheckBlockMap(image, header);
}

bool IsFfsFileSystem(const EFI_GUID& fileSystem) {
  return SameGuid(fileSystem, kFfs2FileSystemGuid) || SameGuid(fileSystem, kFfs3FileSystemGuid);
}

ParsedVolume ParseVolume(std::span<const std::uint8_t> image) {
  ParsedVolume volume;
  // Drops the files found so far, so a fault late in the volume leaves none of them. Fields
  // already filled in, such as length or name, stay set, which makes error the one thing to test.
  auto fail = [&](std::string reason) {
    volume.error = std::move(reason);
    volume.files.clear();
    return volume;
  };

  if (std::string headerError = CheckVolumeHeader(image); !headerError.empty()) {
    return fail(headerError);
  }
  auto header = ReadAt<FirmwareVolumeHeader>(image, 0);
  bool ffs3 = SameGuid(header.FileSystemGuid, kFfs3FileSystemGuid);
  if (!ffs3 && !SameGuid(header.FileSystemGuid, kFfs2FileSystemGuid)) {
    return fail(fmt::format("file system {} is neither FFS2 nor FFS3", GuidText(header.FileSystemGuid)));
  }
  volume.fileSystem = header.FileSystemGuid;
  volume.attributes = header.Attributes;
  volume.length = header.FvLength;

  // Bytes of the image beyond FvLength are ignored from here on.
  std::span<const std::uint8_t> fv = image.first(header.FvLength);
  std::size_t at = header.HeaderLength;
  if (header.ExtHeaderOffset != 0) {
    std::size_t ext = header.ExtHeaderOffset;
    // The comparison with fv.size() comes before the subtraction, which would otherwise wrap for
    // an offset past the end.
    if (ext < header.HeaderLength || ext > fv.size() || fv.size() - ext < sizeof(FirmwareVolumeExtHeader)) {
      return fail(fmt::format("extended header offset {:#x} does not leave room for the extended header inside the "
                              "volume",
                              ext));
    }
    auto extHeader = ReadAt<FirmwareVolumeExtHeader>(fv, ext);
    if (extHeader.ExtHeaderSize < sizeof(FirmwareVolumeExtHeader) || extHeader.ExtHeaderSize > fv.size() - ext) {
      return fail(fmt::format("extended header size {:#x} at {:#x} does not fit the volume", +extHeader.ExtHeaderSize,
                              ext));
    }
    EFI_GUID fvName = extHeader.FvName;
    volume.name = fvName;
    // With an extended header, the files begin after it rather than directly after the block map.
    at = ext + extHeader.ExtHeaderSize;
  }
  at = Align(at, 8);

  const std::uint8_t erased = (header.Attributes & kFvb2ErasePolarity) ? 0xFF : 0x00;
  // Rounding up can carry at past the end of the volume, so that is tested before subtracting.
  while (at < fv.size() && fv.size() - at >= sizeof(FfsFileHeader)) {
    std::span<const std::uint8_t> head = fv.subspan(at, sizeof(FfsFileHeader));
    if (std::all_of(head.begin(), head.end(), [&](std::uint8_t b) { return b == erased; })) {
      break;  // free space
    }
    auto common = ReadAt<FfsFileHeader>(fv, at);
    FfsFile file;
    file.name = common.Name;
    file.type = common.Type;
    file.attributes = common.Attributes;
    file.state = erased ? static_cast<std::uint8_t>(~common.State) : common.State;
    file.offset = at;
    std::uint8_t state = HighestStateBit(file.state);
    // Such a file is left out of the result altogether, and none of its other fields are checked.
    if (state == 0 || state == kFileHeaderConstruction || state == kFileHeaderInvalid) {
      // The size of a header that was never completed cannot be trusted: step over the header only.
      at = Align(at + sizeof(FfsFileHeader), 8);
      continue;
    }

    std::string where = fmt::format("file {} at {:#x}", GuidText(file.name), at);
    std::uint64_t size = ReadSize24(common.Size);
    file.headerSize = sizeof(FfsFileHeader);
    if (common.Attributes & kFfsAttribLargeFile) {
      if (!ffs3) {
        return fail(where + ": large-file header in an FFS2 volume");
      }
      if (fv.size() - at < sizeof(FfsFileHeader2)) {
        return fail(where + ": large-file header is cut off by the end of the volume");
      }
      size = ReadAt<FfsFileHeader2>(fv, at).ExtendedSize;
      file.headerSize = sizeof(FfsFileHeader2);
    }
    if (size < file.headerSize) {
      return fail(fmt::format("{}: size {:#x} is less than its header", where, size));
    }
    // Once this holds, the header copy, the data span and the step to the next file all stay
    // within the volume.
    if (size > fv.size() - at) {
      return fail(fmt::format("{}: size {:#x} runs past the end of the volume", where, size));
    }
    file.size = size;
    // The image is read-only, so State and FileChecksum are zeroed in a copy. The header checksum
    // stays in, which is why the sum must be zero.
    std::vector<std::uint8_t> headerCopy(fv.begin() + at, fv.begin() + at + file.headerSize);
    headerCopy[offsetof(FfsFileHeader, State)] = 0;
    headerCopy[offsetof(FfsFileHeader, FileChecksum)] = 0;
    if (std::uint8_t sum = Sum8(headerCopy); sum != 0) {
      return fail(fmt::format("{}: header checksum does not sum to zero (sum {:#04x})", where, sum));
    }
    file.data = fv.subspan(at + file.headerSize, size - file.headerSize);

    // Only a file whose highest bit is data-valid counts as visible. One that stopped earlier or
    // carries a later bit is still listed, but its data checksum and sections are not examined, so
    // damage there does not fail the volume.
    file.visible = (state == kFileDataValid);
    if (file.visible) {
      if (common.Attributes & kFfsAttribChecksum) {
        if (std::uint8_t sum = static_cast<std::uint8_t>(Sum8(file.data) + common.FileChecksum); sum != 0) {
          return fail(fmt::format("{}: data checksum does not sum to zero (sum {:#04x})", where, sum));
        }
      } else if (common.FileChecksum != kFfsFixedChecksum) {
        return fail(fmt::format("{}: unsummed file has checksum {:#04x}, not 0xAA", where, common.FileChecksum));
      }
      if (IsSectionedFileType(file.type)) {
        // Passing the data's place in the volume makes section offsets and error texts relative to
        // the volume, not the file.
        ParsedSections sections = ParseSections(file.data, at + file.headerSize);
        if (!sections.error.empty()) {
          return fail(where + ": " + sections.error);
        }
        file.sections = std::move(sections.sections);
      }
    }
    volume.files.push_back(std::move(file));
    // A file at 0x60 of size 0x1D ends at 0x7D, so the next is looked for at 0x80.
    at = Align(at + size, 8);
  }
  return volume;
}

// With duplicate names the first in volume order wins. The pointer refers into volume.files and is
// valid only while that vector exists unchanged.
const FfsFile* FindFile(const ParsedVolume& volume, const EFI_GUID& name) {
  for (const FfsFile& file : volume.files) {
    if (file.visible && file.type != kFileTypeFfsPad && SameGuid(file.name, name)) return &file;
  }
  return nullptr;
}

}  // namespace sim::fv
