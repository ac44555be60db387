// Seeds of the section walker's fuzz target: streams with each kind of encapsulation.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/fv/Sections.h"
#include "sim/fv/VolumeBuilder.h"

namespace fuzz {

// Builds one leaf list, a name and a 64-byte pattern, and wraps it in a different way for each
// stream: plain, compressed, nested two deep, or inside a whole volume.
inline std::vector<std::vector<std::uint8_t>> SectionSeeds() {
  using namespace sim::fv;
  std::vector<std::uint8_t> pattern(64);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<SectionSpec> leaf = {UserInterfaceSection(u"Seed"), RawSection(pattern)};
  VolumeSpec inner;
  FileSpec file;
  file.name = kLzmaSectionGuid;
  file.sections = leaf;
  inner.files = {file};
  // Differs from the LZMA GUID, and its body is the plain leaf stream, so this seed shows a
  // GUID-defined section that needs no decompression.
  constexpr EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  return {
      BuildSectionStream(leaf),
      BuildSectionStream({LzmaSection(leaf)}),
      BuildSectionStream({Crc32Section({CompressionSection(leaf)})}),
      BuildSectionStream({GuidDefinedSection(kOther, 0, BuildSectionStream(leaf))}),
      BuildSectionStream({CompressionSection(leaf, 1), RawSection(pattern)}),
      BuildSectionStream({LzmaSection({FirmwareVolumeImageSection(BuildVolume(inner))})}),
  };
}

}  // namespace fuzz
