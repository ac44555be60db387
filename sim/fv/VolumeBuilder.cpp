/*
 * Assembles firmware volume images in memory from plain descriptions, working from the inside out.
 * The section helpers return SectionSpec values whose bodies may already hold a built child
 * stream, so encapsulations nest by passing one helper's result to another. BuildSectionStream
 * turns such specs into bytes, and BuildVolume places those bytes behind file headers, then fills
 * in the volume header once the final length is known. The Fix functions recompute one header
 * checksum in place after a caller has edited an image, and FileOffset finds a file by running the
 * parser over the finished bytes.
 */
#include "sim/fv/VolumeBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/fv/Sections.h"
#include "sim/fv/VolumeParser.h"

#include <lzma.h>
#include <zlib.h>

namespace sim::fv {
namespace {

// Rounds up to a multiple of alignment, which must be a power of two because the mask clears the
// low bits: 13 with alignment 4 gives 16 & ~3 = 16, and 12 stays 12.
constexpr std::size_t Align(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Overwrites bytes that already exist and does not grow the vector, so callers resize first. The
// memcpy lets a header land at an offset that does not suit the alignment of T.
template <class T>
void WriteAt(std::vector<std::uint8_t>& bytes, std::size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Writes each code unit low byte first and ends with a two-byte terminator, so "AB" becomes 41 00
// 42 00 00 00 and an empty text becomes just 00 00.
void AppendUtf16(std::vector<std::uint8_t>& out, std::u16string_view text) {
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> BuildSectionStream(const std::vector<SectionSpec>& sections) {
  std::vector<std::uint8_t> out;
  for (const SectionSpec& section : sections) {
    // Padding goes in front of a section and is counted in no section's size. After a 13-byte
    // section the next header starts at 16, while the last section gets no padding behind it.
    out.resize(Align(out.size(), 4), 0);
    std::size_t at = out.size();
    std::uint64_t size = sizeof(CommonSectionHeader) + section.body.size();
    // A size equal to the marker also takes the extended form, since in the 24-bit field that
    // value tells a reader to look in ExtendedSize instead.
    bool extended = section.extendedHeader || size >= kSectionSizeExtended;
    if (extended) {
      // The size has to be taken again because the longer header counts towards it.
      size = sizeof(CommonSectionHeader2) + section.body.size();
      if (size > UINT32_MAX) throw std::invalid_argument("section larger than 4 GiB");
      CommonSectionHeader2 header{};
      WriteSize24(header.Common.Size, kSectionSizeExtended);
      header.Common.Type = section.type;
      header.ExtendedSize = static_cast<std::uint32_t>(size);
      out.resize(at + sizeof header);
      WriteAt(out, at, header);
    } else {
      CommonSectionHeader header{};
      WriteSize24(header.Size, static_cast<std::uint32_t>(size));
      header.Type = section.type;
      out.resize(at + sizeof header);
      WriteAt(out, at, header);
    }
    out.insert(out.end(), section.body.begin(), section.body.end());
  }
  return out;
}

namespace {
std::vector<std::uint8_t> SectionStream(const std::vector<SectionSpec>& sections) {
  return BuildSectionStream(sections);
}
}  // namespace

// The children are stored uncompressed whatever compressionType says, so the length recorded in
// the header is simply the stream's own length.
SectionSpec CompressionSection(const std::vector<SectionSpec>& children, std::uint8_t compressionType) {
  std::vector<std::uint8_t> stream = BuildSectionStream(children);
  CompressionSectionHeader header{static_cast<std::uint32_t>(stream.size()), compressionType};
  SectionSpec section{kSectionCompression, std::vector<std::uint8_t>(sizeof header), false};
  std::memcpy(section.body.data(), &header, sizeof header);
  section.body.insert(section.body.end(), stream.begin(), stream.end());
  return section;
}

SectionSpec GuidDefinedSection(const EFI_GUID& guid, std::uint16_t attributes, std::vector<std::uint8_t> payload,
                               std::vector<std::uint8_t> extra) {
  // The data offset is counted from the start of the section, so it covers the short common
  // header, this header and the extra bytes. A reader uses it to skip extra without knowing its
  // layout.
  GuidDefinedSectionHeader header{guid,
                                  static_cast<std::uint16_t>(sizeof(CommonSectionHeader) + sizeof header + extra.size()),
                                  attributes};
  SectionSpec section{kSectionGuidDefined, std::vector<std::uint8_t>(sizeof header), false};
  std::memcpy(section.body.data(), &header, sizeof header);
  section.body.insert(section.body.end(), extra.begin(), extra.end());
  section.body.insert(section.body.end(), payload.begin(), payload.end());
  return section;
}

std::vector<std::uint8_t> LzmaAloneCompress(std::span<const std::uint8_t> data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("liblzma has no preset 6");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("liblzma encoder did not start");
  // The encoder is called only once, so the buffer must hold the whole result even when the data
  // does not shrink. For 4096 input bytes it has 4096 + 2048 + 1024 = 7168.
  std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 1024);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  // LZMA_FINISH asks for the complete stream in this call. Any result other than LZMA_STREAM_END,
  // such as a full output buffer, becomes an exception below.
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  // The encoder is released before the result is tested, so the throw does not leak it.
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("liblzma could not compress");
  std::uint64_t size = data.size();  // the encoder leaves it unknown; the images declare it
  // The "alone" header is one properties byte, a four-byte dictionary size and then the eight-byte
  // uncompressed size, which therefore starts at byte 5.
  std::memcpy(out.data() + 5, &size, sizeof size);
  return out;
}

SectionSpec LzmaSection(const std::vector<SectionSpec>& children) {
  std::vector<std::uint8_t> stream = BuildSectionStream(children);
  return GuidDefinedSection(kLzmaSectionGuid, kGuidedSectionProcessingRequired, LzmaAloneCompress(stream));
}

SectionSpec Crc32Section(const std::vector<SectionSpec>& children) {
  std::vector<std::uint8_t> stream = BuildSectionStream(children);
  // The CRC covers the child stream only, and must be taken before the stream is moved into the
  // payload.
  auto crc = static_cast<std::uint32_t>(crc32(0, stream.data(), static_cast<uInt>(stream.size())));
  std::vector<std::uint8_t> extra(sizeof crc);
  std::memcpy(extra.data(), &crc, sizeof crc);
  return GuidDefinedSection(kCrc32SectionGuid, kGuidedSectionAuthStatusValid, std::move(stream), std::move(extra));
}

SectionSpec FirmwareVolumeImageSection(std::vector<std::uint8_t> volume) {
  return {kSectionFirmwareVolumeImage, std::move(volume), false};
}

SectionSpec RawSection(std::vector<std::uint8_t> data) { return {kSectionRaw, std::move(data), false}; }

SectionSpec UserInterfaceSection(std::u16string_view name) {
  SectionSpec section{kSectionUserInterface, {}, false};
  AppendUtf16(section.body, name);
  return section;
}

// The body is the build number, low byte first, followed by the terminated text.
SectionSpec VersionSection(std::uint16_t buildNumber, std::u16string_view text) {
  SectionSpec section{kSectionVersion, {static_cast<std::uint8_t>(buildNumber), static_cast<std::uint8_t>(buildNumber >> 8)}, false};
  AppendUtf16(section.body, text);
  return section;
}

SectionSpec FreeformSubtypeSection(const EFI_GUID& subtype, std::vector<std::uint8_t> data) {
  SectionSpec section{kSectionFreeformSubtypeGuid, std::vector<std::uint8_t>(sizeof subtype), false};
  std::memcpy(section.body.data(), &subtype, sizeof subtype);
  section.body.insert(section.body.end(), data.begin(), data.end());
  return section;
}

// dataSize excludes the file header, so the pad file takes up that much more room in the volume.
// With checksumData off, BuildVolume stores the fixed checksum value.
FileSpec PadFile(std::size_t dataSize) {
  FileSpec file;
  std::memset(&file.name, 0xFF, sizeof file.name);
  file.type = kFileTypeFfsPad;
  file.body = std::vector<std::uint8_t>(dataSize, 0xFF);
  file.checksumData = false;
  return file;
}

// Builds the whole section stream just to measure it when no body is given, so it costs about as
// much as laying out the file.
std::uint64_t SmallHeaderFileSize(const FileSpec& file) {
  return sizeof(FfsFileHeader) + (file.body ? file.body->size() : SectionStream(file.sections).size());
}

std::vector<std::uint8_t> BuildVolume(const VolumeSpec& spec) {
  if (spec.blockSize == 0) throw std::invalid_argument("block size 0");
  const bool ffs3 = std::memcmp(&spec.fileSystem, &kFfs3FileSystemGuid, sizeof(EFI_GUID)) == 0;
  const std::uint8_t erased = (spec.attributes & kFvb2ErasePolarity) ? 0xFF : 0x00;

  constexpr std::size_t kHeaderLength = sizeof(FirmwareVolumeHeader) + 2 * sizeof(FvBlockMapEntry);
  std::vector<std::uint8_t> out;
  // Room for the first block up front: a volume that fits in it (one file of a few sections,
  // say) is built in one allocation instead of growing for the header, each file and the fill.
  out.reserve(Align(std::max(kHeaderLength, spec.minimumSize), spec.blockSize));
  // Only reserves the place of the header and its two block map entries. Their contents depend on
  // the final length and are written after the files.
  out.resize(kHeaderLength, 0);
  std::uint16_t extOffset = 0;
  if (spec.name) {
    extOffset = static_cast<std::uint16_t>(out.size());
    FirmwareVolumeExtHeader ext{*spec.name, sizeof(FirmwareVolumeExtHeader)};
    out.resize(out.size() + sizeof ext);
    WriteAt(out, extOffset, ext);
  }

  for (const FileSpec& file : spec.files) {
    // Files start on 8-byte boundaries, the same rounding ParseVolume uses to step from one to the
    // next. The gap is filled with the erased value.
    out.resize(Align(out.size(), 8), erased);
    std::vector<std::uint8_t> data = file.body ? *file.body : SectionStream(file.sections);
    std::uint64_t size = sizeof(FfsFileHeader) + data.size();
    // The choice is made with the small header's size: 0xFFFFE7 data bytes plus 0x18 give 0xFFFFFF
    // and still fit, while one byte more needs the large header.
    bool large = file.largeHeader || size > kFfs2MaxFileSize;
    if (large && !ffs3) throw std::invalid_argument("a large file needs an FFS3 volume");
    std::size_t headerSize = large ? sizeof(FfsFileHeader2) : sizeof(FfsFileHeader);
    size = headerSize + data.size();

    FfsFileHeader2 header{};
    header.Common.Name = file.name;
    header.Common.Type = file.type;
    header.Common.Attributes = static_cast<std::uint8_t>((large ? kFfsAttribLargeFile : 0) |
                                                         (file.checksumData ? kFfsAttribChecksum : 0));
    if (large) {
      // The 24-bit size stays zero here; the large-file attribute sends readers to ExtendedSize.
      header.ExtendedSize = size;
    } else {
      WriteSize24(header.Common.Size, static_cast<std::uint32_t>(size));
    }
    std::size_t at = out.size();
    out.resize(at + headerSize);
    std::memcpy(out.data() + at, &header, headerSize);  // State and both checksums still zero
    // Makes the header bytes sum to zero modulo 256: if they add up to 0x35, the checksum is 0xCB.
    // It has to come before the next two stores, because State and FileChecksum count as zero in
    // this sum.
    out[at + offsetof(FfsFileHeader, HeaderChecksum)] =
        static_cast<std::uint8_t>(-Sum8(std::span(out).subspan(at, headerSize)));
    out[at + offsetof(FfsFileHeader, FileChecksum)] =
        file.checksumData ? static_cast<std::uint8_t>(-Sum8(data)) : kFfsFixedChecksum;
    // State bits are stored inverted when erased flash reads as ones, so a valid state of 0x07 is
    // written as 0xF8.
    out[at + offsetof(FfsFileHeader, State)] = erased ? static_cast<std::uint8_t>(~file.state) : file.state;
    out.insert(out.end(), data.begin(), data.end());
  }

  // The volume is a whole number of blocks: contents of 0x2340 bytes with 0x1000-byte blocks give
  // 0x3000, hence a block map entry of 3 blocks. Free space at the end holds the erased value.
  std::size_t length = Align(std::max(out.size(), spec.minimumSize), spec.blockSize);
  out.resize(length, erased);

  FirmwareVolumeHeader header{};
  header.FileSystemGuid = spec.fileSystem;
  header.FvLength = length;
  header.Signature = kFvSignature;
  header.Attributes = spec.attributes;
  header.HeaderLength = kHeaderLength;
  header.ExtHeaderOffset = extOffset;
  header.Revision = kFvHeaderRevision;
  WriteAt(out, 0, header);
  WriteAt(out, sizeof header, FvBlockMapEntry{static_cast<std::uint32_t>(length / spec.blockSize), spec.blockSize});
  WriteAt(out, sizeof header + sizeof(FvBlockMapEntry), FvBlockMapEntry{0, 0});
  // Must follow the block map writes, since the checksum covers the header and the map together.
  FixVolumeHeaderChecksum(out);
  return out;
}

// The volume must hold at least a complete fixed header. HeaderLength is capped at the span's
// size, so an edited, oversized value does not make the sum read past the end.
void FixVolumeHeaderChecksum(std::span<std::uint8_t> volume) {
  FirmwareVolumeHeader header;
  std::memcpy(&header, volume.data(), sizeof header);
  std::size_t length = std::min<std::size_t>(header.HeaderLength, volume.size());
  // The old checksum must be zeroed first, or it would be part of the sum that the new one has to
  // cancel.
  volume[offsetof(FirmwareVolumeHeader, Checksum)] = 0;
  volume[offsetof(FirmwareVolumeHeader, Checksum) + 1] = 0;
  std::uint16_t checksum = static_cast<std::uint16_t>(-Sum16(volume.first(length)));
  volume[offsetof(FirmwareVolumeHeader, Checksum)] = static_cast<std::uint8_t>(checksum);
  volume[offsetof(FirmwareVolumeHeader, Checksum) + 1] = static_cast<std::uint8_t>(checksum >> 8);
}

// Repairs the header checksum only; after a change to the file's data, FileChecksum is left as it
// was. The attributes byte must already be final, because it decides how many header bytes are
// summed.
void FixFileHeaderChecksum(std::span<std::uint8_t> volume, std::size_t fileOffset) {
  std::size_t headerSize =
      (volume[fileOffset + offsetof(FfsFileHeader, Attributes)] & kFfsAttribLargeFile) ? sizeof(FfsFileHeader2)
                                                                                       : sizeof(FfsFileHeader);
  // Summing a copy lets the excluded fields be zeroed while State and FileChecksum in the volume
  // keep their values.
  std::vector<std::uint8_t> copy(volume.begin() + fileOffset, volume.begin() + fileOffset + headerSize);
  copy[offsetof(FfsFileHeader, HeaderChecksum)] = 0;
  copy[offsetof(FfsFileHeader, FileChecksum)] = 0;
  copy[offsetof(FfsFileHeader, State)] = 0;
  volume[fileOffset + offsetof(FfsFileHeader, HeaderChecksum)] = static_cast<std::uint8_t>(-Sum8(copy));
}

// Yields nullopt for a malformed volume too, because ParseVolume then returns no files. Pad files
// and files that are not visible are not found either.
std::optional<std::size_t> FileOffset(std::span<const std::uint8_t> volume, const EFI_GUID& name) {
  ParsedVolume parsed = ParseVolume(volume);
  const FfsFile* file = FindFile(parsed, name);
  if (file == nullptr) return std::nullopt;
  return file->offset;
}

}  // namespace sim::fv
