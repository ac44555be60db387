// The PE32+ header checks: every malformed file is refused with the reason of the first
// check it fails, nothing is loaded for it, and what is accepted stays inside file and image.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "support/PeBuilder.h"
#include "sim/image/PeImage.h"

namespace {

using sim::PeBuilder;
using sim::PeRefusal;
namespace pe = sim::pe;
using Bytes = std::vector<std::uint8_t>;

// Takes a small valid image, damages it in one place at a time and checks how the parser and the
// loader react. The table pairs each kind of damage with the refusal it must cause, and the loader
// has to repeat the parser's reason and leave the platform as it was. The shipped image, where the
// build makes one, is then parsed whole and at every shorter length. A last sweep alters each
// header byte and checks that any layout still accepted stays in bounds. The offsets below are
// file positions inside the image that ValidBuilder makes.
constexpr std::size_t kOptional = PeBuilder::kOptionalHeaderAt;
constexpr std::size_t kFile = PeBuilder::kFileHeaderAt;
// The section numbers hold only while the builder is given both data and a relocation: code is 0,
// data 1 and relocations 2.
constexpr std::size_t kText = PeBuilder::SectionHeaderAt(0);
constexpr std::size_t kData = PeBuilder::SectionHeaderAt(1);
constexpr std::size_t kReloc = PeBuilder::SectionHeaderAt(2);

// A code section, a data section with a pointer in it, and its relocation.
PeBuilder ValidBuilder() {
  // Three bytes of code at 0x1000 end at 0x1003, the address the EntryPointPastCode row uses.
  PeBuilder builder({0x31, 0xC0, 0xC3});  // xor eax, eax; ret
  // The section has 16 bytes in the file and 0x40 in memory, so 0x2040 is the first address past
  // it and still short of the next section at 0x3000. The RelocationsBetweenSections row depends
  // on that gap.
  builder.Data(Bytes(16, 0), 0x40);
  builder.Relocation(builder.DataRva() + 8);
  return builder;
}

// The function changes the bytes in place and may also shorten or replace the whole file. The
// refusal is the one the parser must report for it.
struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> corrupt;
  PeRefusal refusal;
};

// Makes a corruption that writes one value at a fixed offset. The type argument sets how many
// bytes are written, so it has to match the width of the field; otherwise neighbouring fields
// change too.
template <class T>
std::function<void(Bytes&)> Set(std::size_t offset, T value) {
  return [=](Bytes& image) { PeBuilder::Poke(image, offset, value); };
}

// Builds a complete image with the other relocation type, which then takes the place of the valid
// one instead of patching it.
Bytes UnsupportedRelocationImage() {
  PeBuilder builder({0xC3});
  builder.Data(Bytes(8, 0));
  builder.Relocation(builder.DataRva(), 3);  // HIGHLOW: a 32-bit image's relocation
  return builder.Build();
}

// The parser reports the first check that fails, so each row has to pass the checks before the one
// it is aimed at. The rows with values near 4 GiB guard against wrapped sums: 0xFFFFFFF0 plus the
// size of the headers would be a small number in 32 bits and would seem to lie inside the file.
const MalformedCase kMalformed[] = {
    {"TruncatedDosHeader", [](Bytes& b) { b.resize(63); }, PeRefusal::TooSmall},
    {"NoMz", Set<std::uint16_t>(0, 0x5A4E), PeRefusal::NotMz},
    {"PeOffsetPastEnd", [](Bytes& b) { PeBuilder::Poke<std::uint32_t>(b, 0x3C, static_cast<std::uint32_t>(b.size())); },
     PeRefusal::PeHeaderOutsideFile},
    {"PeOffsetWraps", Set<std::uint32_t>(0x3C, 0xFFFFFFF0), PeRefusal::PeHeaderOutsideFile},
    {"NoPeSignature", Set<std::uint8_t>(PeBuilder::kPeOffset + 1, 'F'), PeRefusal::NoPeSignature},
    {"MachineI386", Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, Machine), 0x14C), PeRefusal::NotX64},
    {"NotExecutable", Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, Characteristics), 0x20),
     PeRefusal::NotExecutable},
    {"NoSections", Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, NumberOfSections), 0),
     PeRefusal::BadSectionCount},
    {"TooManySections", Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, NumberOfSections), 97),
     PeRefusal::BadSectionCount},
    {"OptionalHeaderShorterThanPe32Plus", Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, SizeOfOptionalHeader), 96),
     PeRefusal::OptionalHeaderTruncated},
    {"OptionalHeaderPastEnd",
     [](Bytes& b) {
       // The header still claims its full size of 240 bytes, but the file ends after 100 of them.
       b.resize(kOptional + 100);
     },
     PeRefusal::OptionalHeaderTruncated},
    {"Pe32Magic", Set<std::uint16_t>(kOptional + offsetof(pe::OptionalHeader64, Magic), 0x10B), PeRefusal::NotPe32Plus},
    {"EfiApplication", Set<std::uint16_t>(kOptional + offsetof(pe::OptionalHeader64, Subsystem), 10),
     PeRefusal::NotBootServiceDriver},
    {"RuntimeDriver", Set<std::uint16_t>(kOptional + offsetof(pe::OptionalHeader64, Subsystem), 12),
     PeRefusal::NotBootServiceDriver},
    {"SeventeenDirectories", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, NumberOfRvaAndSizes), 17),
     PeRefusal::TooManyDirectories},
    {"DirectoriesPastOptionalHeader",
     Set<std::uint16_t>(kFile + offsetof(pe::FileHeader, SizeOfOptionalHeader), sizeof(pe::OptionalHeader64) + 8),
     PeRefusal::OptionalHeaderTruncated},
    {"SectionAlignmentNotPowerOfTwo", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SectionAlignment), 0x1800),
     PeRefusal::BadAlignment},
    {"FileAlignmentAboveSectionAlignment",
     Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, FileAlignment), 0x2000), PeRefusal::BadAlignment},
    {"ZeroSizeOfImage", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SizeOfImage), 0),
     PeRefusal::BadSizeOfImage},
    {"SizeOfImageNotAligned", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SizeOfImage), 0x4001),
     PeRefusal::BadSizeOfImage},
    {"SizeOfImageHuge", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SizeOfImage), 0x80000000),
     PeRefusal::BadSizeOfImage},
    {"HeadersShortOfSectionTable", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SizeOfHeaders), 0x100),
     PeRefusal::BadSizeOfHeaders},
    {"HeadersPastFile", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, SizeOfHeaders), 0x100000),
     PeRefusal::BadSizeOfHeaders},
    {"SectionDataPastFile", Set<std::uint32_t>(kData + offsetof(pe::SectionHeader, PointerToRawData), 0x10000),
     PeRefusal::SectionDataOutsideFile},
    {"SectionDataSizeWraps", Set<std::uint32_t>(kData + offsetof(pe::SectionHeader, SizeOfRawData), 0xFFFFFE00),
     PeRefusal::SectionDataOutsideFile},
    {"SectionMisaligned", Set<std::uint32_t>(kData + offsetof(pe::SectionHeader, VirtualAddress), 0x2010),
     PeRefusal::SectionOutsideImage},
    {"SectionOverHeaders", Set<std::uint32_t>(kText + offsetof(pe::SectionHeader, VirtualAddress), 0),
     PeRefusal::SectionOutsideImage},
    {"SectionPastSizeOfImage", Set<std::uint32_t>(kData + offsetof(pe::SectionHeader, VirtualSize), 0x10000),
     PeRefusal::SectionOutsideImage},
    {"SectionsOverlap", Set<std::uint32_t>(kData + offsetof(pe::SectionHeader, VirtualAddress), PeBuilder::kCodeRva),
     PeRefusal::SectionsOverlap},
    {"EntryPointInData", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, AddressOfEntryPoint), 0x2000),
     PeRefusal::EntryPointNotInCode},
    {"EntryPointPastCode", Set<std::uint32_t>(kOptional + offsetof(pe::OptionalHeader64, AddressOfEntryPoint), 0x1003),
     PeRefusal::EntryPointNotInCode},
    {"ResourceDirectoryPastImage", Set(PeBuilder::DirectoryAt(2), pe::DataDirectory{0x3000, 0x2000}),
     PeRefusal::DirectoryOutsideImage},
    {"CertificatesPastFile", Set(PeBuilder::DirectoryAt(pe::kCertificateDirectory), pe::DataDirectory{0x800, 0x1000}),
     PeRefusal::DirectoryOutsideImage},
    {"Imports", Set(PeBuilder::DirectoryAt(pe::kImportDirectory), pe::DataDirectory{0x2000, 0x14}),
     PeRefusal::HasImports},
    {"RelocationsBetweenSections",
     Set(PeBuilder::DirectoryAt(pe::kBaseRelocationDirectory), pe::DataDirectory{0x2040, 0xC}),
     PeRefusal::RelocationsNotInSection},
    {"RelocationsOverTheSectionEnd",
     Set(PeBuilder::DirectoryAt(pe::kBaseRelocationDirectory), pe::DataDirectory{0x3000, 0x1000}),
     PeRefusal::RelocationsNotInSection},
    {"RelocationBlockTooSmall",
     [](Bytes& b) {
       // The block's place in the file is read from the section header, as it depends on how the
       // builder laid out the file. A block's size includes its own 8-byte header, so 4 can never
       // be right.
       auto at = PeBuilder::Peek<std::uint32_t>(b, kReloc + offsetof(pe::SectionHeader, PointerToRawData));
       PeBuilder::Poke<std::uint32_t>(b, at + offsetof(pe::BaseRelocationBlock, SizeOfBlock), 4);
     },
     PeRefusal::BadRelocationBlock},
    {"RelocationBlockPastDirectory",
     [](Bytes& b) {
       auto at = PeBuilder::Peek<std::uint32_t>(b, kReloc + offsetof(pe::SectionHeader, PointerToRawData));
       // The block now claims 0x40 bytes, more than the directory holds.
       PeBuilder::Poke<std::uint32_t>(b, at + offsetof(pe::BaseRelocationBlock, SizeOfBlock), 0x40);
     },
     PeRefusal::BadRelocationBlock},
    {"RelocationDirectoryCutsABlockHeader",
     Set(PeBuilder::DirectoryAt(pe::kBaseRelocationDirectory), pe::DataDirectory{0x3000, 4}),
     PeRefusal::BadRelocationBlock},
    {"RelocationHighLow", [](Bytes& b) { b = UnsupportedRelocationImage(); }, PeRefusal::UnsupportedRelocation},
    {"RelocationPastImage",
     [](Bytes& b) {
       auto at = PeBuilder::Peek<std::uint32_t>(b, kReloc + offsetof(pe::SectionHeader, PointerToRawData));
       PeBuilder::Poke<std::uint32_t>(b, at, 0x4000);  // the block's page is the image's end
     },
     PeRefusal::RelocationOutsideImage},
};

// Writes each memory range as start, page count and type. Comparing the lists before and after a
// load shows leaked pages as well as changed types, and a mismatch prints readably.
std::vector<std::string> MapText(sim::Platform& platform) {
  std::vector<std::string> ranges;
  for (const auto& range : platform.memory().MemoryMap()) {
    ranges.push_back(std::to_string(range.start) + "+" + std::to_string(range.pages) + ":" +
                     std::to_string(static_cast<int>(range.type)));
  }
  return ranges;
}

class PeMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PeMalformed, IsRefusedWithItsReasonAndNothingIsLoaded) {
  Bytes image = ValidBuilder().Build();
  // The undamaged image must be accepted first; otherwise a row could pass because of a fault that
  // was there already.
  ASSERT_TRUE(sim::ParsePeImage(image).Accepted()) << sim::ParsePeImage(image).reason;
  GetParam().corrupt(image);

  sim::PeParse parsed = sim::ParsePeImage(image);
  EXPECT_EQ(parsed.refusal, GetParam().refusal) << parsed.reason;
  EXPECT_FALSE(parsed.reason.empty());

  sim::Platform platform(sim::DefaultBoard());
  // Taken once the platform exists and before the load, so only what the refused load leaves
  // behind can make a difference.
  auto mapBefore = MapText(platform);
  auto handlesBefore = platform.handles().Installed().size();
  std::string error;
  EXPECT_EQ(sim::PeImage::LoadBytes(platform, image, "malformed.efi", error), nullptr);
  // The loader may add words of its own, but the parser's reason has to be in its message.
  EXPECT_NE(error.find(parsed.reason), std::string::npos) << error;
  EXPECT_EQ(MapText(platform), mapBefore);
  EXPECT_EQ(platform.handles().Installed().size(), handlesBefore);
}

INSTANTIATE_TEST_SUITE_P(Table, PeMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// What an accepted file promises the loader, whatever its bytes.
void ExpectInsideFileAndImage(const Bytes& file, const sim::PeParse& parsed) {
  const auto& layout = parsed.layout;
  EXPECT_LE(layout.sizeOfHeaders, file.size());
  // Strictly less, because an image needs room for at least one section after its headers.
  EXPECT_LT(layout.sizeOfHeaders, layout.sizeOfImage);
  for (const auto& section : layout.sections) {
    // Sums are made in 64 bits so that they cannot wrap. In 32 bits, 0xFFFFFE00 + 0x400 would come
    // to 0x200 and pass.
    EXPECT_LE(std::uint64_t{section.fileOffset} + section.fileBytes, file.size()) << section.name;
    EXPECT_LE(std::uint64_t{section.virtualAddress} + section.extent, layout.sizeOfImage) << section.name;
    // Copying a section's file bytes must not run past the room set aside for it in the image.
    EXPECT_LE(section.fileBytes, section.extent) << section.name;
  }
  for (std::uint32_t target : layout.dir64Targets) {
    // Each relocation rewrites 8 bytes, so in an image of 0x4000 bytes the last possible target is
    // 0x3FF8.
    EXPECT_LE(std::uint64_t{target} + 8, layout.sizeOfImage);
  }
}

// Returns an empty vector when the build defines no image or the file cannot be opened; the tests
// that call it skip in that case.
Bytes ShippedImage() {
#ifdef PCISIM_PE_IMAGE
  std::ifstream in(PCISIM_PE_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
#else
  return {};
#endif
}

TEST(PeParser, AcceptsTheShippedImageWithItsRelocationsAndEntryInText) {
  Bytes file = ShippedImage();
  if (file.empty()) {
    GTEST_SKIP() << "this build makes no PE32+ image";
  }
  sim::PeParse parsed = sim::ParsePeImage(file);
  ASSERT_TRUE(parsed.Accepted()) << parsed.reason;
  EXPECT_TRUE(parsed.layout.hasRelocations);
  EXPECT_FALSE(parsed.layout.dir64Targets.empty());
  ASSERT_FALSE(parsed.layout.sections.empty());
  const auto& text = parsed.layout.sections.front();
  EXPECT_EQ(text.name, ".text");
  EXPECT_GE(parsed.layout.entryPoint, text.virtualAddress);
  // The upper limit is the code that comes from the file, not the section's size in memory, so the
  // entry point cannot lie in zero-filled space.
  EXPECT_LT(parsed.layout.entryPoint, text.virtualAddress + text.fileBytes);
  ExpectInsideFileAndImage(file, parsed);
}

TEST(PeParser, RefusesEveryTruncationOfTheShippedImage) {
  Bytes file = ShippedImage();
  if (file.empty()) {
    GTEST_SKIP() << "this build makes no PE32+ image";
  }
  // Goes up to one byte short of the full file. Even that cut must be refused, so the shipped file
  // may not end in bytes that no header accounts for.
  for (std::size_t length = 0; length < file.size(); ++length) {
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(sim::ParsePeImage(cut).Accepted()) << "accepted the first " << length << " bytes";
  }
}

// Each header byte in turn replaced by its complement and by zero: whatever is accepted still
// keeps every section, header and relocation inside the file and the image.
TEST(PeParser, KeepsAcceptedLayoutsInBoundsUnderHeaderCorruption) {
  const Bytes valid = ValidBuilder().Build();
  // The sweep covers everything up to SizeOfHeaders, which takes in the section table and the
  // padding after it.
  const auto headers = PeBuilder::Peek<std::uint32_t>(valid, kOptional + offsetof(pe::OptionalHeader64, SizeOfHeaders));
  std::size_t accepted = 0;
  for (std::size_t at = 0; at < headers; ++at) {
    // Only one byte differs from the valid image at a time. The first byte, 0x4D, is tried as 0xB2
    // and then as 0.
    for (std::uint8_t replacement : {static_cast<std::uint8_t>(~valid[at]), std::uint8_t{0}}) {
      Bytes image = valid;
      image[at] = replacement;
      sim::PeParse parsed = sim::ParsePeImage(image);
      if (parsed.Accepted()) {
        ++accepted;
        ExpectInsideFileAndImage(image, parsed);
      } else {
        EXPECT_FALSE(parsed.reason.empty());
      }
    }
  }
  // Without this check a parser that refused everything would pass, since the bounds are looked at
  // only for accepted images.
  EXPECT_GT(accepted, 0u) << "bytes the loader ignores (timestamps, versions) stay accepted";
}

}  // namespace
