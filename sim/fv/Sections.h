// Section streams opened as a DXE core opens them: encapsulating sections (compression,
// GUID-defined) are expanded into their child streams, with bounds on sizes, nesting and the
// bytes decompressed. What cannot be opened keeps its reason at the section that holds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"
#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/VolumeParser.h"

namespace sim::fv {

inline constexpr EFI_GUID kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
inline constexpr EFI_GUID kCrc32SectionGuid = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};
inline constexpr EFI_GUID kBrotliSectionGuid = {
    0x3D532050, 0x5CDA, 0x4FD0, {0x87, 0x9E, 0x0F, 0x7F, 0x63, 0x0D, 0x5A, 0xFB}};

inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionFirmwareVolumeImage = 0x17;

inline constexpr std::uint16_t kGuidedSectionProcessingRequired = 0x0001;
inline constexpr std::uint16_t kGuidedSectionAuthStatusValid = 0x0002;

inline constexpr std::uint8_t kNotCompressed = 0x00;
inline constexpr std::uint8_t kStandardCompression = 0x01;

// EFI_GUID_DEFINED_SECTION after the common header; DataOffset counts from the section start.
struct GuidDefinedSectionHeader {
  EFI_GUID SectionDefinitionGuid;
  std::uint16_t DataOffset;
  std::uint16_t Attributes;
} PACKED;
static_assert(sizeof(GuidDefinedSectionHeader) == 20);
static_assert(OFFSET_OF(GuidDefinedSectionHeader, DataOffset) == 16);
static_assert(OFFSET_OF(GuidDefinedSectionHeader, Attributes) == 18);

// EFI_COMPRESSION_SECTION after the common header.
struct CompressionSectionHeader {
  std::uint32_t UncompressedLength;
  std::uint8_t CompressionType;
} PACKED;
static_assert(sizeof(CompressionSectionHeader) == 5);
static_assert(OFFSET_OF(CompressionSectionHeader, CompressionType) == 4);

// Bounds for opening one volume's sections.
inline constexpr std::size_t kMaxEncapsulationDepth = 8;
inline constexpr std::size_t kMaxDecompressedPerVolume = 64u << 20;

// Why an encapsulating section's children could not be reached.
enum class Refusal { None, Unsupported, Damaged, OverLimit };

struct SectionNode {
  std::uint8_t type = 0;
  std::size_t offset = 0;       // of the header, from the start of the bytes holding it
  std::size_t size = 0;         // header and data
  std::size_t headerSize = 0;   // of the common header: 4, or 8 in the extended-size form
  std::span<const std::uint8_t> data;  // the bytes after the common header
  std::optional<EFI_GUID> guid;        // GUID-defined sections
  std::uint16_t guidAttributes = 0;
  bool encapsulation = false;   // compression or GUID-defined
  bool opened = false;          // its children were reached
  bool decompressed = false;    // its children live in bytes decompressed from it
  Refusal refusal = Refusal::None;
  std::string reason;           // why it was not opened
  std::vector<SectionNode> children;
};

// Decompressed bytes the nodes point into, and the budget they drew from.
struct SectionBytes {
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
  std::size_t decompressed = 0;
  std::size_t limit = kMaxDecompressedPerVolume;
};

// Parses `data` (a file's section stream) and opens every encapsulating section it can,
// depth first. A malformed top-level stream yields `error`; trouble below is kept per node.
struct SectionTree {
  std::string error;
  std::vector<SectionNode> sections;
};
SectionTree OpenSections(std::span<const std::uint8_t> data, std::size_t baseOffset, SectionBytes& bytes);

// The search of FV2 ReadSection: sections in pre-order (an encapsulating section before its
// children). Stops at the first section that needs opening but was refused.
struct SectionMatch {
  const SectionNode* section = nullptr;  // found
  const SectionNode* refused = nullptr;  // the search could not go on past this one
};
SectionMatch FindSection(const std::vector<SectionNode>& sections, std::uint8_t type, std::size_t instance);

// The name of a user interface section's UCS-2 text, as UTF-8 (non-ASCII as '?').
std::string UserInterfaceName(std::span<const std::uint8_t> data);
// The first user interface section of a tree, in pre-order.
std::optional<std::string> FindUserInterfaceName(const std::vector<SectionNode>& sections);

// A parsed volume with the section streams of its visible sectioned files opened, in volume
// order, drawing on one decompression budget.
struct OpenedVolume {
  ParsedVolume parsed;
  SectionBytes bytes;
  std::vector<SectionTree> files;  // one per parsed file; empty for files without a section stream
};
OpenedVolume OpenVolume(std::span<const std::uint8_t> image, std::size_t decompressionLimit = kMaxDecompressedPerVolume);

// The firmware-volume-image sections of an opened tree, in pre-order, through opened encapsulations.
void CollectVolumeImages(const std::vector<SectionNode>& sections, std::vector<const SectionNode*>& out);

const char* SectionTypeName(std::uint8_t type);
const char* RefusalName(Refusal refusal);

}  // namespace sim::fv
