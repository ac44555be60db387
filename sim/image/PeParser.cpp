/*
 * Validates the bytes of a PE32+ file in a fixed order and returns either a filled layout or the
 * refusal for the first check that fails. The order matters, because later steps read offsets and
 * divide by values that earlier steps have bounded. Control runs from the DOS header through the
 * PE, file and optional headers to the section table, the entry point and the data directories.
 * Base relocations come last, since finding them in the file needs the finished section list.
 * Nothing is mapped or changed here, and the result holds copies rather than pointers into the
 * input.
 */
#include "sim/image/PeParser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/image/PeFormat.h"

namespace sim {
namespace {

// Upper bound on the section count, and so on the size of the section table and the number of loop
// passes over it.
constexpr std::uint16_t kMaxSections = 96;
// 64 << 10 is 0x10000, so sections may be aligned to at most 64 KiB.
constexpr std::uint32_t kMaxSectionAlignment = 64u << 10;

// Does no bounds check of its own: the caller must already have shown that offset plus sizeof(T)
// lies inside the file.
template <class T>
T ReadAt(std::span<const std::uint8_t> file, std::uint64_t offset) {
  T value;
  // Headers can start at any byte offset, so the bytes are copied out; casting the pointer could
  // give a misaligned access.
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// Tests that [offset, offset + length) lies within limit without forming the sum, which could
// wrap. With offset 0x10, length 8 and limit 0x14 only 4 bytes remain, so the answer is false. A
// zero length at offset == limit fits.
bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Clearing the lowest set bit leaves zero only for a power of two: 0x1000 & 0xFFF is 0, while
// 0x1800 & 0x17FF is 0x1000. Zero is excluded first, which also makes an accepted alignment usable
// as a divisor.
bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string SectionName(const pe::SectionHeader& header) {
  std::size_t length = 0;
  // A name that fills the whole field has no terminator, so the length test must come before the
  // character is read.
  while (length < sizeof header.Name && header.Name[length] != '\0') {
    ++length;
  }
  return std::string(header.Name, length);
}

// Starts from a fresh result, so a layout that was partly filled when a check failed never reaches
// the caller.
PeParse Refuse(PeRefusal refusal, std::string reason) {
  PeParse result;
  result.refusal = refusal;
  result.reason = std::move(reason);
  return result;
}

// The file offset of [rva, rva + length) when one section's file data holds all of it.
std::optional<std::uint64_t> FileOffsetOf(const PeLayout& layout, std::uint32_t rva, std::uint32_t length) {
  // A range that straddles two sections is not found, even when they are neighbours, because their
  // file data need not be contiguous. For a section at RVA 0x3000 with 0x100 file bytes at offset
  // 0x1200, RVA 0x3010 with length 0x20 gives 0x1210. The zero-filled tail of a section does not
  // count, since it has no bytes in the file.
  for (const PeSection& section : layout.sections) {
    if (rva >= section.virtualAddress && Fits(rva - section.virtualAddress, length, section.fileBytes)) {
      return std::uint64_t{section.fileOffset} + (rva - section.virtualAddress);
    }
  }
  return std::nullopt;
}

// Takes the parse result by value, appends the DIR64 targets to its layout and hands it back. The
// caller passes a directory of nonzero size, after the section loop has proved that each section's
// file data lies in the file; the reads below rely on that.
PeParse ParseRelocations(std::span<const std::uint8_t> file, PeParse parsed, const pe::DataDirectory& directory) {
  PeLayout& layout = parsed.layout;
  auto offset = FileOffsetOf(layout, directory.VirtualAddress, directory.Size);
  if (!offset) {
    return Refuse(PeRefusal::RelocationsNotInSection,
                  fmt::format("the base relocations at RVA 0x{:X} (0x{:X} bytes) are not inside one section's "
                              "file data",
                              directory.VirtualAddress, directory.Size));
  }
  std::uint64_t at = *offset;
  const std::uint64_t end = at + directory.Size;
  while (at < end) {
    // A block header must fit in what is left before it can be read.
    if (end - at < sizeof(pe::BaseRelocationBlock)) {
      return Refuse(PeRefusal::BadRelocationBlock,
                    fmt::format("{} bytes left over after the last base relocation block", end - at));
    }
    auto block = ReadAt<pe::BaseRelocationBlock>(file, at);
    // The minimum size also guarantees that the loop advances; a size of 0 would keep it on the
    // same block forever. A multiple of 4 gives a whole number of two-byte entries, and the last
    // test keeps them inside the directory.
    if (block.SizeOfBlock < sizeof block || block.SizeOfBlock % 4 != 0 || block.SizeOfBlock > end - at) {
      return Refuse(PeRefusal::BadRelocationBlock,
                    fmt::format("base relocation block for page 0x{:X} has size 0x{:X}", block.PageRva,
                                block.SizeOfBlock));
    }
    // The entries fill the block after its 8-byte header: a block of size 12 holds (12 - 8) / 2 =
    // 2 of them.
    for (std::uint64_t entry = at + sizeof block; entry < at + block.SizeOfBlock; entry += 2) {
      auto value = ReadAt<std::uint16_t>(file, entry);
      // The top 4 bits are the type and the low 12 the offset in the page. Entry 0xA123 in the
      // block for page 0x2000 is type 10 (DIR64) at RVA 0x2123.
      const std::uint16_t type = value >> 12;
      // Added in 64 bits, so a page RVA near 4 GiB cannot wrap round to a small, seemingly valid
      // target.
      const std::uint64_t target = std::uint64_t{block.PageRva} + (value & 0xFFF);
      // ABSOLUTE entries are padding that brings a block to a 4-byte boundary; they patch nothing,
      // so their target is not checked.
      if (type == pe::kRelocationAbsolute) {
        continue;
      }
      if (type != pe::kRelocationDir64) {
        return Refuse(PeRefusal::UnsupportedRelocation,
                      fmt::format("base relocation of type {} at RVA 0x{:X}; only ABSOLUTE and DIR64 are applied",
                                  type, target));
      }
      // A DIR64 fixup patches eight bytes, so all eight must lie in the image, not just the first.
      if (!Fits(target, 8, layout.sizeOfImage)) {
        return Refuse(PeRefusal::RelocationOutsideImage,
                      fmt::format("DIR64 relocation at RVA 0x{:X} lies outside the image of 0x{:X} bytes", target,
                                  layout.sizeOfImage));
      }
      // The cast loses nothing: the target has just been bounded by the 32-bit image size.
      layout.dir64Targets.push_back(static_cast<std::uint32_t>(target));
    }
    at += block.SizeOfBlock;
  }
  return parsed;
}

}  // namespace

PeParse ParsePeImage(std::span<const std::uint8_t> file) {
  const std::uint64_t size = file.size();
  if (size < sizeof(pe::DosHeader)) {
    return Refuse(PeRefusal::TooSmall, fmt::format("{} bytes are too few for a DOS header", size));
  }
  auto dos = ReadAt<pe::DosHeader>(file, 0);
  if (dos.Magic != pe::kDosMagic) {
    return Refuse(PeRefusal::NotMz, "no MZ signature");
  }
  // Widened to 64 bits so that the header offsets built on it below cannot wrap.
  const std::uint64_t peAt = dos.PeOffset;
  // The 4 bytes are the PE signature, which the file header follows directly.
  if (!Fits(peAt, 4 + sizeof(pe::FileHeader), size)) {
    return Refuse(PeRefusal::PeHeaderOutsideFile,
                  fmt::format("the PE header offset 0x{:X} lies past the end of the {}-byte file", peAt, size));
  }
  if (ReadAt<std::uint32_t>(file, peAt) != pe::kPeSignature) {
    return Refuse(PeRefusal::NoPeSignature, fmt::format("no PE signature at offset 0x{:X}", peAt));
  }
  auto header = ReadAt<pe::FileHeader>(file, peAt + 4);
  if (header.Machine != pe::kMachineX64) {
    return Refuse(PeRefusal::NotX64, fmt::format("machine 0x{:04X} is not x64 (0x8664)", header.Machine));
  }
  if ((header.Characteristics & pe::kFileExecutableImage) == 0) {
    return Refuse(PeRefusal::NotExecutable, "the file header does not mark an executable image");
  }
  if (header.NumberOfSections == 0 || header.NumberOfSections > kMaxSections) {
    return Refuse(PeRefusal::BadSectionCount,
                  fmt::format("{} sections (a loadable image has 1 to {})", header.NumberOfSections, kMaxSections));
  }

  // Each offset from here on is built from the previous one, so the checks cannot be reordered
  // freely.
  const std::uint64_t optionalAt = peAt + 4 + sizeof(pe::FileHeader);
  // The declared size may exceed the fixed part, because the data directories are counted in it.
  // It must cover at least the fixed part, and the whole declared range must be in the file.
  if (header.SizeOfOptionalHeader < sizeof(pe::OptionalHeader64) ||
      !Fits(optionalAt, header.SizeOfOptionalHeader, size)) {
    return Refuse(PeRefusal::OptionalHeaderTruncated,
                  fmt::format("an optional header of {} bytes at offset 0x{:X} does not fit a {}-byte PE32+ header "
                              "inside the file",
                              header.SizeOfOptionalHeader, optionalAt, sizeof(pe::OptionalHeader64)));
  }
  auto optional = ReadAt<pe::OptionalHeader64>(file, optionalAt);
  if (optional.Magic != pe::kPe32PlusMagic) {
    return Refuse(PeRefusal::NotPe32Plus,
                  fmt::format("optional header magic 0x{:X} is not PE32+ (0x20B)", optional.Magic));
  }
  if (optional.Subsystem != pe::kSubsystemEfiBootServiceDriver) {
    return Refuse(PeRefusal::NotBootServiceDriver,
                  fmt::format("subsystem {} is not an EFI boot service driver (11)", optional.Subsystem));
  }
  // Bounding the count first keeps the directory loop within the known indexes.
  if (optional.NumberOfRvaAndSizes > pe::kDirectoryCount) {
    return Refuse(PeRefusal::TooManyDirectories,
                  fmt::format("{} data directories declared; at most 16 exist", optional.NumberOfRvaAndSizes));
  }
  const std::uint64_t directoryBytes = std::uint64_t{optional.NumberOfRvaAndSizes} * sizeof(pe::DataDirectory);
  // The fixed part of a PE32+ optional header is 112 bytes and a directory entry is 8, so 16
  // directories need 112 + 128 = 240. This check makes the directory reads further down stay
  // inside the file.
  if (header.SizeOfOptionalHeader < sizeof optional + directoryBytes) {
    return Refuse(PeRefusal::OptionalHeaderTruncated,
                  fmt::format("an optional header of {} bytes cannot hold its {} data directories",
                              header.SizeOfOptionalHeader, optional.NumberOfRvaAndSizes));
  }
  // Must precede the size and section checks, which take remainders by the section alignment: a
  // zero would divide by zero there.
  if (!PowerOfTwo(optional.SectionAlignment) || !PowerOfTwo(optional.FileAlignment) ||
      optional.FileAlignment > optional.SectionAlignment || optional.SectionAlignment > kMaxSectionAlignment) {
    return Refuse(PeRefusal::BadAlignment,
                  fmt::format("section alignment 0x{:X} and file alignment 0x{:X} (powers of two, file alignment "
                              "at most the section alignment, which is at most 0x{:X})",
                              optional.SectionAlignment, optional.FileAlignment, kMaxSectionAlignment));
  }
  if (optional.SizeOfImage == 0 || optional.SizeOfImage > kMaxPeImageSize ||
      optional.SizeOfImage % optional.SectionAlignment != 0) {
    return Refuse(PeRefusal::BadSizeOfImage,
                  fmt::format("SizeOfImage 0x{:X} (nonzero, at most 0x{:X}, a multiple of the section alignment "
                              "0x{:X})",
                              optional.SizeOfImage, kMaxPeImageSize, optional.SectionAlignment));
  }
  // The section table follows the declared optional header size, not the size of the structure, so
  // any extra bytes after the directories are skipped.
  const std::uint64_t sectionTableAt = optionalAt + header.SizeOfOptionalHeader;
  const std::uint64_t sectionTableEnd = sectionTableAt + std::uint64_t{header.NumberOfSections} *
                                                             sizeof(pe::SectionHeader);
  // Together the first two tests place the whole section table inside the file, which the section
  // loop relies on when it reads entries. Equality with SizeOfImage is refused because no room
  // would be left for a section.
  if (optional.SizeOfHeaders < sectionTableEnd || optional.SizeOfHeaders > size ||
      optional.SizeOfHeaders >= optional.SizeOfImage) {
    return Refuse(PeRefusal::BadSizeOfHeaders,
                  fmt::format("SizeOfHeaders 0x{:X} must cover the section table (to 0x{:X}) and lie inside the "
                              "file (0x{:X} bytes) and the image (0x{:X})",
                              optional.SizeOfHeaders, sectionTableEnd, size, optional.SizeOfImage));
  }

  PeParse parsed;
  PeLayout& layout = parsed.layout;
  layout.timeDateStamp = header.TimeDateStamp;
  layout.imageBase = optional.ImageBase;
  layout.sizeOfImage = optional.SizeOfImage;
  layout.sizeOfHeaders = optional.SizeOfHeaders;
  layout.sectionAlignment = optional.SectionAlignment;
  layout.entryPoint = optional.AddressOfEntryPoint;

  // Starting at the end of the headers makes the first section obey the same ordering rule as the
  // others.
  std::uint64_t previousEnd = optional.SizeOfHeaders;
  for (std::uint16_t i = 0; i < header.NumberOfSections; ++i) {
    auto section = ReadAt<pe::SectionHeader>(file, sectionTableAt + i * sizeof(pe::SectionHeader));
    PeSection loaded;
    loaded.name = SectionName(section);
    loaded.virtualAddress = section.VirtualAddress;
    // A VirtualSize of 0 means the raw size is also the size in memory.
    loaded.extent = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
    loaded.fileOffset = section.PointerToRawData;
    // Raw data is usually padded to the file alignment, and the padding is not copied: with
    // VirtualSize 0x1234 and raw size 0x1400, 0x1234 bytes are taken. With VirtualSize 0x1000 and
    // raw size 0x200, only 0x200 are, leaving 0xE00 zero bytes.
    loaded.fileBytes = std::min(section.SizeOfRawData, loaded.extent);
    loaded.characteristics = section.Characteristics;
    // A section without raw data may carry any file pointer, as it is not used.
    if (section.SizeOfRawData != 0 && !Fits(section.PointerToRawData, section.SizeOfRawData, size)) {
      return Refuse(PeRefusal::SectionDataOutsideFile,
                    fmt::format("section '{}' has 0x{:X} bytes of data at offset 0x{:X}, past the end of the "
                                "{}-byte file",
                                loaded.name, section.SizeOfRawData, section.PointerToRawData, size));
    }
    if (section.VirtualAddress % optional.SectionAlignment != 0 || section.VirtualAddress < optional.SizeOfHeaders ||
        !Fits(section.VirtualAddress, loaded.extent, optional.SizeOfImage)) {
      return Refuse(PeRefusal::SectionOutsideImage,
                    fmt::format("section '{}' at RVA 0x{:X} (0x{:X} bytes) is misaligned, overlaps the headers or "
                                "lies past SizeOfImage 0x{:X}",
                                loaded.name, section.VirtualAddress, loaded.extent, optional.SizeOfImage));
    }
    // Sections may touch but not overlap, and they must be listed by ascending RVA; a table in
    // another order is refused even when its ranges are disjoint.
    if (section.VirtualAddress < previousEnd) {
      return Refuse(PeRefusal::SectionsOverlap,
                    fmt::format("section '{}' at RVA 0x{:X} starts before the previous section ends (0x{:X})",
                                loaded.name, section.VirtualAddress, previousEnd));
    }
    previousEnd = std::uint64_t{section.VirtualAddress} + loaded.extent;
    layout.sections.push_back(std::move(loaded));
  }

  // The entry point must lie in bytes that come from the file, not in a zero-filled tail. An entry
  // point of 0 is refused too, because no section can start below the end of the headers.
  const bool entryInCode = std::any_of(layout.sections.begin(), layout.sections.end(), [&](const PeSection& s) {
    const bool executable = (s.characteristics & (pe::kSectionExecute | pe::kSectionCode)) != 0;
    // The first comparison guards the unsigned subtraction, which would otherwise wrap for an
    // entry point below the section.
    return executable && layout.entryPoint >= s.virtualAddress && layout.entryPoint - s.virtualAddress < s.fileBytes;
  });
  if (!entryInCode) {
    return Refuse(PeRefusal::EntryPointNotInCode,
                  fmt::format("the entry point RVA 0x{:X} is not inside an executable section's data",
                              layout.entryPoint));
  }

  pe::DataDirectory relocations{};
  for (std::uint32_t i = 0; i < optional.NumberOfRvaAndSizes; ++i) {
    auto directory = ReadAt<pe::DataDirectory>(file, optionalAt + sizeof optional + i * sizeof(pe::DataDirectory));
    // An empty directory counts as absent, whatever its address says.
    if (directory.Size == 0) {
      continue;
    }
    // The certificate directory is the one whose address is a file offset rather than an RVA, so
    // it is measured against the file.
    const std::uint64_t limit = i == pe::kCertificateDirectory ? size : optional.SizeOfImage;
    if (!Fits(directory.VirtualAddress, directory.Size, limit)) {
      return Refuse(PeRefusal::DirectoryOutsideImage,
                    fmt::format("data directory {} at 0x{:X} (0x{:X} bytes) lies outside the {}", i,
                                directory.VirtualAddress, directory.Size,
                                i == pe::kCertificateDirectory ? "file" : "image"));
    }
    if (i == pe::kImportDirectory) {
      return Refuse(PeRefusal::HasImports, "the image imports from other modules; nothing in the platform resolves "
                                           "imports");
    }
    // Only remembered here, so that the remaining directories are checked before any relocation
    // block is read.
    if (i == pe::kBaseRelocationDirectory) {
      relocations = directory;
    }
  }
  // An image without relocations is still accepted, with hasRelocations false and no targets; the
  // loader can tell from that flag that the image cannot be moved.
  if (relocations.Size != 0) {
    layout.hasRelocations = true;
    return ParseRelocations(file, std::move(parsed), relocations);
  }
  return parsed;
}

}  // namespace sim
