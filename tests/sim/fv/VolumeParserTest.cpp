// The firmware volume format: what the builder writes, what the parser accepts and refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/fv/VolumeParser.h"

namespace {

using namespace sim::fv;
using Bytes = std::vector<std::uint8_t>;

// Checks the firmware volume format from both sides: a VolumeSpec goes through BuildVolume to a
// byte image, and ParseVolume turns that image into files and sections or an error text. The first
// tests read back unaltered or relabelled volumes and look files up by name. The later ones edit
// single bytes at fixed offsets of one small volume and expect a particular refusal. An edit to a
// checksummed field has to be followed by repairing that checksum, or the parser may refuse the
// image for the checksum and not for the rule under test.
constexpr EFI_GUID kFileA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kFileB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kSubtype = {0xABCDEF01, 0x2345, 0x6789, {0, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kVolumeName = {0x0F0F0F0F, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Byte i is seed + 13 * i modulo 256, so Pattern(5, 4) is 4, 17, 30, 43, 56. Because 13 is odd, no
// value repeats within 256 bytes, and a payload read from a shifted place does not compare equal.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// Both ends are compared, so an empty part must still point into the whole or exactly at its end.
bool Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A volume with the things a real one holds around the raw sections.
VolumeSpec RichVolume() {
  VolumeSpec spec;
  spec.name = kVolumeName;
  // The pad file comes first, so the parser has to step over it to reach the named files; it still
  // counts as files[0].
  spec.files.push_back(PadFile(40));
  FileSpec a;
  a.name = kFileA;
  // The 9-byte payload makes the freeform section 4 + 16 + 9 = 29 bytes long, so the raw section
  // after it begins at 32 only if builder and parser both round up to 4.
  a.sections = {UserInterfaceSection(u"Gop"), VersionSection(7, u"1.0"),
                FreeformSubtypeSection(kSubtype, Pattern(9, 1)), RawSection(Pattern(301, 2))};
  // 301 bytes would fit the ordinary 24-bit size; the flag forces the longer section header. It
  // must be set before the push_back, which copies the file.
  a.sections.back().extendedHeader = true;
  spec.files.push_back(a);
  FileSpec b;
  b.name = kFileB;
  // Gives the volume one file without a data checksum beside one with the default setting.
  b.checksumData = false;
  b.sections = {RawSection(Pattern(17, 3)), RawSection(Pattern(5, 4))};
  spec.files.push_back(b);
  return spec;
}

TEST(VolumeFormat, BuiltVolumeParsesBackWithEverySectionInPlace) {
  for (bool polarity : {true, false}) {
    for (EFI_GUID fs : {kFfs2FileSystemGuid, kFfs3FileSystemGuid}) {
      VolumeSpec spec = RichVolume();
      // Erase polarity says whether erased bytes read as ones or zeros, and file state bits are
      // stored inverted when they read as ones, so both settings must parse to the same result.
      if (!polarity) spec.attributes &= ~kFvb2ErasePolarity;
      spec.fileSystem = fs;
      Bytes image = BuildVolume(spec);
      ParsedVolume volume = ParseVolume(image);
      ASSERT_TRUE(volume.Ok()) << volume.error;
      EXPECT_EQ(volume.length, image.size());
      EXPECT_EQ(image.size() % spec.blockSize, 0u);
      ASSERT_TRUE(volume.name.has_value());
      EXPECT_TRUE(Same(*volume.name, kVolumeName));
      ASSERT_EQ(volume.files.size(), 3u);
      EXPECT_EQ(volume.files[0].type, kFileTypeFfsPad);
      for (const FfsFile& file : volume.files) EXPECT_EQ(file.offset % 8, 0u) << "files are 8-byte aligned";

      const FfsFile* a = FindFile(volume, kFileA);
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a->sections.size(), 4u);
      EXPECT_EQ(a->sections[0].type, kSectionUserInterface);
      EXPECT_EQ(a->sections[1].type, kSectionVersion);
      EXPECT_EQ(a->sections[2].type, kSectionFreeformSubtypeGuid);
      EXPECT_EQ(a->sections[3].type, kSectionRaw);
      EXPECT_EQ(a->sections[3].headerSize, sizeof(CommonSectionHeader2));
      // std::span has no operator==, so the viewed bytes are copied into a vector to compare them.
      EXPECT_EQ(Bytes(a->sections[3].data.begin(), a->sections[3].data.end()), Pattern(301, 2));
      for (const FfsSection& section : a->sections) EXPECT_EQ(section.offset % 4, 0u);

      const FfsFile* b = FindFile(volume, kFileB);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->sections.size(), 2u);
      // The 17-byte section before this one takes 4 + 17 = 21 bytes, so its contents match only if
      // the parser skipped the padding up to 24.
      EXPECT_EQ(Bytes(b->sections[1].data.begin(), b->sections[1].data.end()), Pattern(5, 4));
    }
  }
}

TEST(VolumeFormat, LargeFileHeaderIsReadInFfs3AndRefusedInFfs2) {
  VolumeSpec spec;
  spec.fileSystem = kFfs3FileSystemGuid;
  FileSpec file;
  file.name = kFileA;
  // A 64-byte payload does not need the large header; the flag alone selects it.
  file.largeHeader = true;
  file.sections = {RawSection(Pattern(64, 9))};
  spec.files = {file};
  Bytes image = BuildVolume(spec);
  ParsedVolume volume = ParseVolume(image);
  ASSERT_TRUE(volume.Ok()) << volume.error;
  const FfsFile* found = FindFile(volume, kFileA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->headerSize, sizeof(FfsFileHeader2));
  // A file's size counts its own header: 32 for the large one, 4 for the section header and 64 of
  // payload, 100 in all.
  EXPECT_EQ(found->size, sizeof(FfsFileHeader2) + 4 + 64);
  EXPECT_EQ(Bytes(found->sections[0].data.begin(), found->sections[0].data.end()), Pattern(64, 9));

  spec.fileSystem = kFfs2FileSystemGuid;
  // The builder will not write this combination, so the refused image is made by changing the GUID
  // in the FFS3 one.
  EXPECT_THROW(BuildVolume(spec), std::invalid_argument);
  // The same bytes relabelled as FFS2.
  std::memcpy(image.data() + offsetof(FirmwareVolumeHeader, FileSystemGuid), &kFfs2FileSystemGuid, 16);
  // The header checksum covers the GUID just replaced; left stale, it would be a second fault that
  // could hide the expected reason.
  FixVolumeHeaderChecksum(image);
  ParsedVolume relabelled = ParseVolume(image);
  EXPECT_NE(relabelled.error.find("large-file header in an FFS2 volume"), std::string::npos) << relabelled.error;
}

// A file that is unfinished, marked for update or deleted is hidden from lookups without making
// the volume invalid. Only the first file takes the state from the table; the second keeps the
// default and must be found each time.
TEST(VolumeFormat, FileStatesDecideWhatReadersSee) {
  struct Case {
    std::uint8_t state;
    bool visible;
  } cases[] = {
      {kFileStateValid, true},
      {kFileHeaderConstruction | kFileHeaderValid, false},
      {kFileStateValid | kFileMarkedForUpdate, false},
      {kFileStateValid | kFileDeleted, false},
      {kFileStateValid | kFileMarkedForUpdate | kFileDeleted, false},
  };
  for (bool polarity : {true, false}) {
    for (const Case& c : cases) {
      VolumeSpec spec;
      if (!polarity) spec.attributes &= ~kFvb2ErasePolarity;
      FileSpec first;
      first.name = kFileA;
      first.state = c.state;
      first.sections = {RawSection(Pattern(10, 1))};
      // Reached only if the parser trusts the hidden file's size: from 0x48, 24 + 4 + 10 = 38
      // bytes end at 0x6E, and rounding up to 8 puts this file at 0x70.
      FileSpec second;
      second.name = kFileB;
      second.sections = {RawSection(Pattern(10, 2))};
      spec.files = {first, second};
      Bytes image = BuildVolume(spec);  // the parsed volume points into it
      ParsedVolume volume = ParseVolume(image);
      ASSERT_TRUE(volume.Ok()) << volume.error;
      EXPECT_EQ(FindFile(volume, kFileA) != nullptr, c.visible) << "state " << int(c.state);
      EXPECT_NE(FindFile(volume, kFileB), nullptr) << "the walk goes on past a file in state " << int(c.state);
    }
  }
}

TEST(VolumeFormat, HeaderNotYetValidIsSteppedOverByItsHeaderOnly) {
  // A header caught while being written: its size cannot be trusted, its body is still erased.
  for (std::uint8_t state : {kFileHeaderConstruction, std::uint8_t(kFileHeaderConstruction | kFileHeaderValid |
                                                                     kFileHeaderInvalid)}) {
    VolumeSpec spec;
    FileSpec partial;
    partial.name = kFileA;
    partial.state = state;
    // Stepping over the 24-byte header alone leads from 0x48 to 0x60, into these 0xFF bytes, which
    // must read as free space and not as another file.
    partial.body = Bytes(64, 0xFF);
    spec.files = {partial};
    Bytes image = BuildVolume(spec);
    // Its size field claims far more than the volume holds; a reader that trusted it would fail.
    constexpr std::size_t kFirstFile = 0x48;  // right after a header without extended header
    // This is the top byte of the little-endian 24-bit size, so the file claims at least 0x7F0000
    // bytes. The file's header checksum is not repaired, so the parser must not insist on it in
    // these states either.
    image[kFirstFile + offsetof(FfsFileHeader, Size) + 2] = 0x7F;
    ParsedVolume volume = ParseVolume(image);
    ASSERT_TRUE(volume.Ok()) << volume.error;
    EXPECT_TRUE(volume.files.empty());
  }
}

TEST(VolumeFormat, PadFilesAndDuplicateNamesAreNotWhatALookupFinds) {
  VolumeSpec spec;
  FileSpec pad = PadFile(16);
  pad.name = kFileA;  // a pad file never answers by name, whatever its name field says
  FileSpec first;
  first.name = kFileA;
  first.sections = {RawSection({1})};
  FileSpec second = first;
  second.sections = {RawSection({2})};
  // The pad goes first, so a lookup that matched on the name alone would return it and fail the
  // type check below.
  spec.files = {pad, first, second};
  Bytes image = BuildVolume(spec);
  ParsedVolume volume = ParseVolume(image);
  ASSERT_TRUE(volume.Ok()) << volume.error;
  const FfsFile* found = FindFile(volume, kFileA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, kFileTypeFreeform);
  // The one-byte payloads tell the namesakes apart: the earlier file in the volume wins.
  EXPECT_EQ(found->sections[0].data[0], 1);
}

// One small valid volume, and the damage done to it.
struct Malformation {
  const char* name;
  // Edits a fresh SmallVolume in place, and also repairs whichever checksums would otherwise be
  // reported in place of the intended fault.
  std::function<void(Bytes&)> damage;
  const char* reason;  // fragment of the recorded reason
};

// The fixed offsets used below rest on this layout: volume header at 0x00, extended header at
// 0x48, file header at 0x60, user interface section at 0x78, and raw section at 0x80 with 4 + 40 =
// 44 bytes, ending at 0xAC. Changing the sections or the name moves them.
Bytes SmallVolume(bool withExtHeader = true) {
  VolumeSpec spec;
  if (withExtHeader) spec.name = kVolumeName;
  FileSpec file;
  file.name = kFileA;
  file.sections = {UserInterfaceSection(u"x"), RawSection(Pattern(40, 5))};
  spec.files = {file};
  return BuildVolume(spec);
}

// Past the header and the extended header; checked against the parser below.
constexpr std::size_t kSmallFileAt = 0x60;
// The 20-byte extended header ends at 0x48 + 20 = 0x5C, which rounds up to 0x60 for 8-byte
// alignment. The image itself is not consulted.
std::size_t FileAt(const Bytes&) { return kSmallFileAt; }

// The width of T decides how many bytes are overwritten, so callers name it: a plain int stored at
// 0x30 would also wipe out the checksum at 0x32. Nothing checks the range; at + sizeof value must
// lie within the image.
template <class T>
void Store(Bytes& image, std::size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

// Sets a file's 24-bit size and keeps its header checksum right.
void SetFileSize(Bytes& image, std::uint32_t size) {
  std::size_t at = FileAt(image);
  FfsFileHeader header;
  std::memcpy(&header, image.data() + at, sizeof header);
  WriteSize24(header.Size, size);
  std::memcpy(image.data() + at, &header, sizeof header);
  // Must follow the copy back, since it works on the bytes in the image. The data checksum stays
  // as it was, so a caller that needs it to match the new size has to redo it.
  FixFileHeaderChecksum(image, at);
}

// The raw section's header inside the file, past the user interface section ("x" = 4 bytes).
std::size_t RawSectionAt(const Bytes& image) { return FileAt(image) + sizeof(FfsFileHeader) + 8; }

// Offsets below 0x48 are volume header fields: GUID 0x10, FvLength 0x20, signature 0x28,
// HeaderLength 0x30, checksum 0x32, extended header offset 0x34, revision 0x37, first block map
// entry 0x38. Entries that change one repair the header checksum, except the one testing that
// checksum. The extended header's size, at 0x48 + 16, lies past HeaderLength and needs no repair.
const Malformation kMalformations[] = {
    {"too short", [](Bytes& v) { v.resize(0x40); }, "too short"},
    {"signature", [](Bytes& v) { v[0x28] = 'X'; FixVolumeHeaderChecksum(v); }, "is not \"_FVH\""},
    {"revision", [](Bytes& v) { v[0x37] = 1; FixVolumeHeaderChecksum(v); }, "revision"},
    {"header checksum", [](Bytes& v) { v[0x33] ^= 0x01; }, "header checksum"},
    {"FvLength past the image", [](Bytes& v) { Store<std::uint64_t>(v, 0x20, v.size() + 0x1000); FixVolumeHeaderChecksum(v); },
     "exceeds the image"},
    {"image truncated", [](Bytes& v) { v.resize(v.size() - 8); }, "exceeds the image"},
    {"HeaderLength odd", [](Bytes& v) { Store<std::uint16_t>(v, 0x30, 0x49); FixVolumeHeaderChecksum(v); }, "HeaderLength"},
    {"HeaderLength too small", [](Bytes& v) { Store<std::uint16_t>(v, 0x30, 0x40); FixVolumeHeaderChecksum(v); },
     "HeaderLength"},
    {"block map short of FvLength", [](Bytes& v) { Store<std::uint32_t>(v, 0x3C, 0x800); FixVolumeHeaderChecksum(v); },
     "block map covers"},
    {"block map entry of zero blocks", [](Bytes& v) { Store<std::uint32_t>(v, 0x38, 0); FixVolumeHeaderChecksum(v); },
     "block map entry"},
    {"block map without terminator",
     [](Bytes& v) {
       // Two half-volume entries and no room left for the terminator.
       Store<std::uint32_t>(v, 0x38, 1);
       Store<std::uint32_t>(v, 0x3C, 0x800);
       // Overwrites the terminator at 0x40. The two entries still add up to the volume's length,
       // so the coverage check has nothing to object to.
       Store<std::uint32_t>(v, 0x40, 1);
       Store<std::uint32_t>(v, 0x44, 0x800);
       FixVolumeHeaderChecksum(v);
     },
     "no terminating entry"},
    {"file system", [](Bytes& v) { v[0x10] ^= 0xFF; FixVolumeHeaderChecksum(v); }, "neither FFS2 nor FFS3"},
    {"extended header past the volume", [](Bytes& v) { Store<std::uint16_t>(v, 0x34, 0xFFF0); FixVolumeHeaderChecksum(v); },
     "extended header offset"},
    {"extended header size", [](Bytes& v) { Store<std::uint32_t>(v, 0x48 + 16, 0x7FFFFFFF); }, "extended header size"},
    {"file past the volume", [](Bytes& v) { SetFileSize(v, 0x10000); }, "runs past the end of the volume"},
    {"file smaller than its header", [](Bytes& v) { SetFileSize(v, 0x10); }, "less than its header"},
    {"file header checksum", [](Bytes& v) { v[FileAt(v) + offsetof(FfsFileHeader, Type)] = 0x07; }, "header checksum"},
    {"file data checksum", [](Bytes& v) { v[RawSectionAt(v) + 10] ^= 0x5A; }, "data checksum"},
    {"unsummed file without 0xAA",
     [](Bytes& v) {
       std::size_t at = FileAt(v);
       v[at + offsetof(FfsFileHeader, Attributes)] &= ~kFfsAttribChecksum;
       v[at + offsetof(FfsFileHeader, FileChecksum)] = 0x55;
       // Attributes is covered by the header checksum, so the repair comes after clearing the bit;
       // otherwise the file would be refused before its 0xAA marker matters.
       FixFileHeaderChecksum(v, at);
     },
     "not 0xAA"},
    {"section past its file",
     [](Bytes& v) {
       std::size_t at = RawSectionAt(v);
       v[at] = 0xFF;  // 0x0000FF + 44: beyond the file's data
       // The size's low byte rose from 44 to 255, so the data sum grew by 211; taking 211 off the
       // checksum keeps the total at zero modulo 256.
       v[FileAt(v) + offsetof(FfsFileHeader, FileChecksum)] = static_cast<std::uint8_t>(
           v[FileAt(v) + offsetof(FfsFileHeader, FileChecksum)] - (0xFF - 44));
     },
     "runs past the end of its file"},
    {"section smaller than its header",
     [](Bytes& v) {
       std::size_t at = RawSectionAt(v);
       std::uint8_t old = v[at];
       v[at] = 2;
       // The same balancing in the other direction: the size byte falls from 44 to 2, so the
       // checksum gains 42.
       v[FileAt(v) + offsetof(FfsFileHeader, FileChecksum)] =
           static_cast<std::uint8_t>(v[FileAt(v) + offsetof(FfsFileHeader, FileChecksum)] + old - 2);
     },
     "less than its header"},
    {"extended section header cut off",
     [](Bytes& v) {
       // Shrink the file to end 6 bytes into the raw section, whose size now reads 0xFFFFFF.
       std::size_t at = RawSectionAt(v);
       v[at] = v[at + 1] = v[at + 2] = 0xFF;
       std::size_t file = FileAt(v);
       // The new size is 0x80 + 6 - 0x60 = 38: file header 24, first section 8, and 6 bytes of a
       // section header that needs 8 once its size reads 0xFFFFFF.
       SetFileSize(v, static_cast<std::uint32_t>(at + 6 - file));
       // The data checksum covers what follows the 0x18-byte file header, now just 14 bytes, so it
       // is computed afresh as the negated byte sum.
       std::vector<std::uint8_t> data(v.begin() + file + 0x18, v.begin() + at + 6);
       v[file + offsetof(FfsFileHeader, FileChecksum)] = static_cast<std::uint8_t>(-Sum8(data));
     },
     "extended section header"},
};

TEST(VolumeFormat, EachMalformationIsRefusedWithItsReason) {
  for (const Malformation& m : kMalformations) {
    Bytes image = SmallVolume();
    // Guards the hard-coded offsets: if the builder's layout shifts, this stops the test before
    // the damage lands on the wrong fields.
    ASSERT_EQ(FileOffset(image, kFileA), kSmallFileAt);
    m.damage(image);
    ParsedVolume volume = ParseVolume(image);
    EXPECT_FALSE(volume.Ok()) << m.name;
    EXPECT_NE(volume.error.find(m.reason), std::string::npos) << m.name << ": " << volume.error;
    // A refused volume exposes no files at all, not even those read before the fault was met.
    EXPECT_TRUE(volume.files.empty()) << m.name;
  }
}

TEST(VolumeFormat, EveryPrefixAndEverySingleByteChangeStaysInsideTheImage) {
  Bytes good = SmallVolume();
  // Starts with the empty image; for a 0x1000-byte volume the last size is 7 * 585 = 4095, one
  // byte short of complete.
  for (std::size_t size = 0; size < good.size(); size += 7) {
    Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(ParseVolume(prefix).Ok()) << "a prefix of " << size << " bytes is cut off";
  }
  // Only the first 0x200 bytes carry structure; the rest is free space.
  for (std::size_t at = 0; at < 0x200; ++at) {
    // Flips the lowest bit, the highest bit and the whole byte, each on a fresh copy so that
    // changes do not add up.
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes image = good;
      image[at] ^= flip;
      ParsedVolume volume = ParseVolume(image);
      // Refusal is an acceptable answer to any change; only an accepted volume has spans whose
      // bounds must hold.
      if (!volume.Ok()) continue;
      for (const FfsFile& file : volume.files) {
        EXPECT_TRUE(Inside(file.data, image)) << "file data outside the image after changing byte " << at;
        for (const FfsSection& section : file.sections) {
          EXPECT_TRUE(Inside(section.data, file.data)) << "section outside its file after changing byte " << at;
        }
      }
    }
  }
}

}  // namespace
