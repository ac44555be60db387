// The PE32+ header checks: a pure function over a file's bytes that accepts a loadable
// boot-service driver or names the first check that fails.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Why a file is not a loadable image; the first check that fails names it.
enum class PeRefusal {
  None,
  TooSmall,                   // shorter than the DOS header
  NotMz,                      // no "MZ"
  PeHeaderOutsideFile,        // e_lfanew points past the file
  NoPeSignature,              // no "PE\0\0"
  NotX64,                     // machine is not 0x8664
  NotExecutable,              // the file header does not mark an executable image
  BadSectionCount,            // no sections, or more than a loader accepts
  OptionalHeaderTruncated,    // the optional header (with its directories) is not in the file
  NotPe32Plus,                // optional header magic is not 0x20B
  NotBootServiceDriver,       // subsystem is not 11
  TooManyDirectories,         // NumberOfRvaAndSizes above 16
  BadAlignment,               // section or file alignment not a power of two, or inconsistent
  BadSizeOfImage,             // zero, too large, or not a multiple of the section alignment
  BadSizeOfHeaders,           // headers not covering the section table, or beyond file or image
  SectionDataOutsideFile,     // raw data of a section past the end of the file
  SectionOutsideImage,        // a section misaligned, over the headers, or past SizeOfImage
  SectionsOverlap,            // sections not in ascending, disjoint order
  EntryPointNotInCode,        // the entry point is not in an executable section's data
  DirectoryOutsideImage,      // a data directory past SizeOfImage (or the file, for certificates)
  HasImports,                 // an import directory: nothing in the platform resolves it
  RelocationsNotInSection,    // the base relocations are not inside one section's file data
  BadRelocationBlock,         // a relocation block with an impossible size
  UnsupportedRelocation,      // a relocation type other than ABSOLUTE and DIR64
  RelocationOutsideImage,     // a DIR64 target past SizeOfImage
};

struct PeSection {
  std::string name;
  std::uint32_t virtualAddress = 0;
  std::uint32_t extent = 0;      // bytes in memory (VirtualSize, or SizeOfRawData when that is 0)
  std::uint32_t fileOffset = 0;
  std::uint32_t fileBytes = 0;   // bytes copied from the file; the rest of the extent is zero
  std::uint32_t characteristics = 0;
};

struct PeLayout {
  std::uint32_t timeDateStamp = 0;
  std::uint64_t imageBase = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t entryPoint = 0;  // RVA
  std::vector<PeSection> sections;
  bool hasRelocations = false;            // a base relocation directory is present
  std::vector<std::uint32_t> dir64Targets;  // RVAs of the DIR64 relocations, in file order
};

struct PeParse {
  PeRefusal refusal = PeRefusal::None;
  std::string reason;  // empty when accepted
  PeLayout layout;     // meaningful only when accepted
  bool Accepted() const { return refusal == PeRefusal::None; }
};

// Checks every header field the loader relies on; touches nothing outside `file`.
PeParse ParsePeImage(std::span<const std::uint8_t> file);

// The largest image the loader maps.
inline constexpr std::uint32_t kMaxPeImageSize = 16u << 20;

}  // namespace sim
