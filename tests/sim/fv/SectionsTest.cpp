// Encapsulated sections opened as a DXE core opens them, and hostile ones refused with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/fv/Sections.h"
#include "sim/fv/VolumeBuilder.h"

namespace {

using namespace sim::fv;
using Bytes = std::vector<std::uint8_t>;

// Opens section streams into a tree with OpenSections and searches it with FindSection, for sound
// nestings and for deliberately damaged data. The streams are built from section descriptions, and
// some have single bytes patched afterwards. A refused encapsulation does not set the tree's
// error: its node keeps the kind of refusal and a reason, and a search that reaches it returns
// that node. SectionBytes sets the decompression limit and counts the bytes decompressed for the
// whole stream.
constexpr EFI_GUID kUnknownGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// Byte i is seed + i * 29 modulo 256, so seed 1 gives 1, 30, 59. Different seeds differ at every
// index, which tells the raw sections apart.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 29);
  return bytes;
}

// A null node gives an empty vector, so a section that was not found fails the comparison and is
// not dereferenced.
Bytes Data(const SectionNode* node) { return node ? Bytes(node->data.begin(), node->data.end()) : Bytes{}; }

TEST(Sections, NestedEncapsulationsAreOpenedAndSearchedInPreOrder) {
  // CRC32 { LZMA { raw A, uncompressed { raw B, ui } }, raw C }, then a plain raw D.
  std::vector<SectionSpec> compressed = {
      RawSection(Pattern(300, 1)), CompressionSection({RawSection(Pattern(5, 2)), UserInterfaceSection(u"Inner")})};
  SectionSpec lzma = LzmaSection(compressed);
  Bytes stream = BuildSectionStream({Crc32Section({lzma, RawSection(Pattern(7, 3))}), RawSection(Pattern(9, 4))});
  SectionBytes bytes;
  // 0x100 is the offset given to the start of the stream, so the first section reports 0x100 and
  // not 0.
  SectionTree tree = OpenSections(stream, 0x100, bytes);
  ASSERT_TRUE(tree.error.empty()) << tree.error;
  ASSERT_EQ(tree.sections.size(), 2u);
  const SectionNode& crc = tree.sections[0];
  EXPECT_TRUE(crc.opened) << crc.reason;
  EXPECT_EQ(crc.offset, 0x100u);
  ASSERT_EQ(crc.children.size(), 2u);
  EXPECT_TRUE(crc.children[0].opened && crc.children[0].decompressed) << crc.children[0].reason;
  // Only the LZMA output counts. The CRC32 and uncompressed wrappers add nothing to the total.
  EXPECT_EQ(bytes.decompressed, BuildSectionStream(compressed).size());

  // Expected in the order the search meets them: a wrapper's contents come before the section that
  // follows the wrapper.
  const Bytes raws[] = {Pattern(300, 1), Pattern(5, 2), Pattern(7, 3), Pattern(9, 4)};
  for (std::size_t i = 0; i < 4; ++i) {
    SectionMatch match = FindSection(tree.sections, 0x19, i);
    EXPECT_EQ(match.refused, nullptr);
    EXPECT_EQ(Data(match.section), raws[i]) << "raw instance " << i;
  }
  EXPECT_EQ(FindSection(tree.sections, 0x19, 4).section, nullptr);
  // Every section counts for "all": crc, lzma, raw A, compression, raw B, ui, raw C, raw D.
  EXPECT_EQ(FindSection(tree.sections, 0, 5).section->type, 0x15);
  EXPECT_EQ(FindUserInterfaceName(tree.sections), "Inner");
}

TEST(Sections, GuidDefinedSectionWithoutProcessingIsReadInPlace) {
  Bytes inner = BuildSectionStream({RawSection(Pattern(12, 5))});
  // The GUID is unknown, but the attributes do not ask for processing, so the contents can be read
  // as they stand. The four 0xEE bytes are extra header data that the data offset has to skip.
  Bytes stream = BuildSectionStream({GuidDefinedSection(kUnknownGuid, 0, inner, Bytes(4, 0xEE))});
  SectionBytes bytes;
  SectionTree tree = OpenSections(stream, 0, bytes);
  ASSERT_TRUE(tree.sections.at(0).opened) << tree.sections[0].reason;
  EXPECT_EQ(bytes.decompressed, 0u);
  const SectionNode* raw = FindSection(tree.sections, 0x19, 0).section;
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(Data(raw), Pattern(12, 5));
  // The raw section starts after the 4-byte section header, 20 bytes of GUID, data offset and
  // attributes, and the 4 extra bytes, at 28.
  EXPECT_EQ(raw->offset, 4u + 20u + 4u) << "offsets of in-place children are in the stream's own bytes";
}

// The single section starts at offset 0, so the patches below count from its 4-byte header.
Bytes Build(const SectionSpec& section) { return BuildSectionStream({section}); }

TEST(Sections, HostileEncapsulationsAreRefusedWithAReason) {
  // 64 data bytes and a 4-byte header make a 68-byte (0x44) payload.
  const std::vector<SectionSpec> small = {RawSection(Pattern(64, 6))};
  struct Case {
    const char* name;
    std::function<Bytes()> stream;
    Refusal refusal;
    const char* reason;
    // The bomb case lowers this to 65536 bytes, far below the 1 MiB it unpacks to.
    std::size_t limit = kMaxDecompressedPerVolume;
  };
  const Case cases[] = {
      {"uncompressed length that is not the payload's",
       [&] {
         Bytes s = Build(CompressionSection(small));
         // The low byte of the declared length goes from 68 to 69, one more than the payload
         // holds.
         s[4] ^= 1;
         return s;
       },
       Refusal::Damaged, "declares"},
      {"standard compression", [&] { return Build(CompressionSection(small, 1)); }, Refusal::Unsupported,
       "standard"},
      {"unknown compression type", [&] { return Build(CompressionSection(small, 7)); }, Refusal::Damaged,
       "compression type"},
      {"compression section shorter than its header", [&] { return Build(SectionSpec{0x01, {1, 2}, false}); },
       Refusal::Damaged, "shorter"},
      {"GUID-defined data offset beyond the section",
       [&] {
         Bytes s = Build(GuidDefinedSection(kUnknownGuid, 0, BuildSectionStream(small)));
         // Together the two bytes set the data offset to 0x7FFF, far past the end of this small
         // section.
         s[4 + 16] = 0xFF;
         s[4 + 17] = 0x7F;
         return s;
       },
       Refusal::Damaged, "data offset"},
      {"GUID-defined data offset inside its header",
       [&] {
         Bytes s = Build(GuidDefinedSection(kUnknownGuid, 0, BuildSectionStream(small)));
         // The header takes 24 bytes, so an offset of 8 would place the data inside the GUID.
         s[4 + 16] = 8;
         s[4 + 17] = 0;
         return s;
       },
       Refusal::Damaged, "data offset"},
      {"unknown GUID that requires processing",
       [&] { return Build(GuidDefinedSection(kUnknownGuid, kGuidedSectionProcessingRequired, BuildSectionStream(small))); },
       Refusal::Unsupported, "no extraction"},
      {"Brotli", [&] { return Build(GuidDefinedSection(kBrotliSectionGuid, 1, Bytes(32, 0))); }, Refusal::Unsupported,
       "Brotli"},
      {"CRC32 mismatch",
       [&] {
         Bytes s = Build(Crc32Section(small));
         s.back() ^= 0x40;
         return s;
       },
       Refusal::Damaged, "CRC32"},
      {"CRC32 section without room for its CRC",
       [&] { return Build(GuidDefinedSection(kCrc32SectionGuid, 2, BuildSectionStream(small))); }, Refusal::Damaged,
       "no room"},
      {"LZMA bomb over the limit", [&] { return Build(LzmaSection({RawSection(Bytes(1 << 20, 0))})); },
       Refusal::OverLimit, "limit", 1 << 16},
      {"LZMA declaring more than it holds",
       [&] {
         Bytes s = Build(LzmaSection(small));
         // Skips the section header, the GUID-defined fields and 5 LZMA property bytes to reach
         // the declared size. It becomes 69 while the data still unpacks to 68.
         s[4 + 20 + 5] += 1;
         return s;
       },
       Refusal::Damaged, "does not decompress"},
      {"LZMA declaring no size",
       [&] {
         Bytes s = Build(LzmaSection(small));
         // All ones in the size field is how the LZMA header says that the size is unknown.
         std::memset(s.data() + 4 + 20 + 5, 0xFF, 8);
         return s;
       },
       Refusal::Damaged, "does not declare"},
      {"LZMA cut short",
       [&] {
         SectionSpec lzma = LzmaSection({RawSection(Pattern(4000, 9))});
         // Cut before the stream is built, so the section's own size fits the shorter body and
         // only the LZMA data is incomplete.
         lzma.body.resize(lzma.body.size() - 100);
         return Build(lzma);
       },
       Refusal::Damaged, "does not decompress"},
      {"LZMA header cut off", [&] { return Build(GuidDefinedSection(kLzmaSectionGuid, 1, Bytes(6, 0x5D))); },
       Refusal::Damaged, "13-byte header"},
      {"child section running past its parent",
       [&] {
         Bytes inner = BuildSectionStream(small);
         inner[1] = 0x10;  // size 0x1044 in a stream of 0x44
         return Build(GuidDefinedSection(kUnknownGuid, 0, inner));
       },
       Refusal::Damaged, "malformed"},
      {"encapsulation nested too deep",
       [&] {
         std::vector<SectionSpec> level = small;
         // The <= wraps the payload kMaxEncapsulationDepth + 1 times, one level more than the
         // limit.
         for (std::size_t i = 0; i <= kMaxEncapsulationDepth; ++i) level = {CompressionSection(level)};
         return BuildSectionStream(level);
       },
       Refusal::Damaged, "nested deeper"},
  };
  for (const Case& c : cases) {
    SectionBytes bytes;
    bytes.limit = c.limit;
    Bytes stream = c.stream();
    SectionTree tree = OpenSections(stream, 0, bytes);
    // The outer stream must stay well formed, so that the failure belongs to the encapsulation
    // alone.
    ASSERT_TRUE(tree.error.empty()) << c.name << ": " << tree.error;
    SectionMatch match = FindSection(tree.sections, 0x19, 0);
    EXPECT_EQ(match.section, nullptr) << c.name;
    ASSERT_NE(match.refused, nullptr) << c.name;
    EXPECT_EQ(match.refused->refusal, c.refusal) << c.name << ": " << match.refused->reason;
    EXPECT_NE(match.refused->reason.find(c.reason), std::string::npos) << c.name << ": " << match.refused->reason;
    // A refused section exposes no children, not even those that were readable before the damage.
    EXPECT_TRUE(match.refused->children.empty()) << c.name;
    EXPECT_LE(bytes.decompressed, c.limit) << c.name;
  }
}

TEST(Sections, ASectionBeforeARefusedOneIsStillFoundAndTheBudgetSpansTheStream) {
  // Each copy unpacks to 3004 bytes, the data plus a 4-byte header. The first fits the limit of
  // 4000, but both together need 6008.
  SectionSpec lzma = LzmaSection({RawSection(Bytes(3000, 1))});
  Bytes stream = BuildSectionStream({RawSection(Pattern(4, 1)), lzma, lzma});
  SectionBytes bytes;
  bytes.limit = 4000;  // room for the first decompression only
  SectionTree tree = OpenSections(stream, 0, bytes);
  EXPECT_EQ(Data(FindSection(tree.sections, 0x19, 0).section), Pattern(4, 1));
  EXPECT_NE(FindSection(tree.sections, 0x19, 1).section, nullptr) << "the first LZMA section fits";
  // Instance 2 would be inside the second LZMA section, so the search ends at that refused node.
  SectionMatch third = FindSection(tree.sections, 0x19, 2);
  ASSERT_NE(third.refused, nullptr);
  EXPECT_EQ(third.refused, &tree.sections[2]);
  EXPECT_EQ(third.refused->refusal, Refusal::OverLimit);
}

}  // namespace
