// The driver's firmware file: what the builder writes, what the reader refuses, and the
// shipped .ffs read back against the shipped .efi.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/dispatch/DriverFile.h"
#include "sim/dispatch/ShippedDriverFile.h"
#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/fv/VolumeParser.h"

namespace {

using namespace sim::dispatch;
namespace fv = sim::fv;
using Bytes = std::vector<std::uint8_t>;

// Bytes with a fixed pattern that repeats only every 256, so an image that is shifted or cut shows
// up in a compare. The size has to be at least 2, because the first two bytes are then set to the
// MZ mark.
Bytes FakeImage(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  image[0] = 'M';
  image[1] = 'Z';
  return image;
}

// What the shipped depex has to decode to: both PCD protocols must be installed.
const char* kShippedDepexText = "PUSH EFI_PCD_PROTOCOL PUSH TokenPcdProtocol AND END";

// Everything the shipped form promises, for any image inside it.
void ExpectShippedForm(const Bytes& ffs, const Bytes& image) {
  fv::FfsFileHeader header;
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_GE(ffs.size(), sizeof header);
  // The header is copied out, since the bytes in the vector need not be aligned for the struct.
  std::memcpy(&header, ffs.data(), sizeof header);
  EXPECT_EQ(std::memcmp(&header.Name, &kPlatformPciDxeFileGuid, sizeof header.Name), 0);
  EXPECT_EQ(header.Type, kFileTypeDriver);
  EXPECT_EQ(header.Attributes, fv::kFfsAttribChecksum) << "summed data, byte alignment, small header";
  EXPECT_EQ(header.State, fv::kFileHeaderConstruction | fv::kFileHeaderValid | fv::kFileDataValid);
  // The size in the header covers the whole file, header included, so nothing may follow the last
  // section.
  EXPECT_EQ(fv::ReadSize24(header.Size), ffs.size());

  FfsRead read = ReadFfsFile(ffs, "PlatformPciDxe.ffs");
  ASSERT_TRUE(read.Ok()) << read.error;
  // The order is part of the form. The test of the name and version below relies on it when it
  // takes them from sections 2 and 3.
  EXPECT_EQ(read.file.sectionTypes, (std::vector<std::uint8_t>{0x13, 0x10, 0x15, 0x14}));
  ASSERT_TRUE(read.file.depex.has_value());
  EXPECT_EQ(DepexText(*read.file.depex), kShippedDepexText);
  ASSERT_TRUE(read.file.pe32.has_value());
  EXPECT_EQ(*read.file.pe32, image) << "the PE32 section is the image byte for byte";
  EXPECT_EQ(read.file.userInterface, "PlatformPciDxe");
}

TEST(DriverFile, BuiltFileHasTheShippedForm) {
  // From the smallest image FakeImage can make to one whose size needs more than 16 bits. 0x401
  // and 0x20003 are not multiples of 4, so padding is needed before the next section starts.
  for (std::size_t size : {std::size_t{2}, std::size_t{0x401}, std::size_t{0x20003}}) {
    SCOPED_TRACE(size);
    Bytes image = FakeImage(size);
    ExpectShippedForm(BuildPlatformPciDxeFile(image), image);
  }
}

TEST(DriverFile, SectionsHoldTheNameAndVersionAsWritten) {
  FfsRead read = ReadFfsFile(BuildPlatformPciDxeFile(FakeImage(0x31)), "f");
  ASSERT_TRUE(read.Ok()) << read.error;
  // Parsed again from the raw data: UI text with its terminator, version with build number 1.
  sim::fv::ParsedSections sections = sim::fv::ParseSections(*read.spec.body, 0);
  ASSERT_TRUE(sections.error.empty()) << sections.error;
  ASSERT_EQ(sections.sections.size(), 4u);
  Bytes ui(sections.sections[2].data.begin(), sections.sections[2].data.end());
  Bytes expectedUi;
  // The name is stored with two bytes for each character, low byte first. Its 14 characters and
  // the two-byte terminator come to 30 bytes.
  for (char c : std::string("PlatformPciDxe")) expectedUi.insert(expectedUi.end(), {static_cast<std::uint8_t>(c), 0});
  expectedUi.insert(expectedUi.end(), {0, 0});
  EXPECT_EQ(ui, expectedUi);
  Bytes version(sections.sections[3].data.begin(), sections.sections[3].data.end());
  // Two bytes of build number, then "1.0" in two-byte characters with its terminator, 10 bytes in
  // all.
  EXPECT_EQ(version, (Bytes{1, 0, '1', 0, '.', 0, '0', 0, 0, 0}));
}

TEST(DriverFile, ReadFileGoesIntoAVolumeOfEitherPolarity) {
  Bytes image = FakeImage(0x123);
  FfsRead read = ReadFfsFile(BuildPlatformPciDxeFile(image), "f");
  ASSERT_TRUE(read.Ok()) << read.error;
  for (bool erasedHigh : {true, false}) {
    sim::fv::VolumeSpec spec;
    // This bit says whether erased flash reads as ones. It is set unless cleared here, so the loop
    // builds one volume of each kind, and the file has to read back the same from both.
    if (!erasedHigh) spec.attributes &= ~sim::fv::kFvb2ErasePolarity;
    // The pad file and the raw file come first so that the driver is not at index 0.
    spec.files.push_back(sim::fv::PadFile(8));
    sim::fv::FileSpec other;
    other.name = {0x0DDF11E, 0, 0, {1}};
    other.sections.push_back(sim::fv::RawSection({1, 2, 3}));
    spec.files.push_back(other);  // not a driver: no dispatch entry
    // The reader also returns the file in the form the volume builder takes, so it can be placed
    // in a volume without being taken apart.
    spec.files.push_back(read.spec);
    Bytes volume = sim::fv::BuildVolume(spec);
    sim::fv::ParsedVolume parsed = sim::fv::ParseVolume(volume);
    ASSERT_TRUE(parsed.Ok()) << parsed.error;
    std::vector<DriverFile> drivers = DriverFilesIn(parsed, "volume 0");
    ASSERT_EQ(drivers.size(), 1u) << erasedHigh;
    const DriverFile& driver = drivers[0];
    // The index counts every file in the volume, also those that give no driver: the pad file is
    // 0, the raw file 1 and this one 2.
    EXPECT_EQ(driver.origin, "volume 0 file 2");
    EXPECT_EQ(std::memcmp(&driver.name, &kPlatformPciDxeFileGuid, sizeof driver.name), 0);
    ASSERT_TRUE(driver.pe32.has_value());
    EXPECT_EQ(*driver.pe32, image);
    EXPECT_EQ(DepexText(*driver.depex), kShippedDepexText);
  }
}

TEST(DriverFile, BrokenFilesAreRefusedWithTheReason) {
  const Bytes good = BuildPlatformPciDxeFile(FakeImage(0x40));
  // Applies one edit to a fresh copy, so each case has a single fault and the good file stays as
  // it was.
  auto changed = [&](auto change) {
    Bytes bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  // Byte 0 is in the file name, so changing it upsets only the header sum, while the last byte
  // belongs to the data. Byte 0x17 is the state, the last byte of the 0x18-byte header; changing
  // it has to be reported as a state and not as a bad checksum. A blank header would sum to zero,
  // so it is the size that gives it away.
  const Case cases[] = {
      {"too short", Bytes(good.begin(), good.begin() + 10), "too short for a file header"},
      {"cut off", Bytes(good.begin(), good.end() - 1), "header gives a size of"},
      {"trailing bytes", changed([](Bytes& b) { b.push_back(0); }), "header gives a size of"},
      {"header checksum", changed([](Bytes& b) { b[0] ^= 1; }), "header checksum does not sum to zero"},
      {"data checksum", changed([](Bytes& b) { b.back() ^= 1; }), "data checksum does not sum to zero"},
      {"deleted", changed([](Bytes& b) { b[0x17] |= fv::kFileDeleted; }), "not that of a written file"},
      {"under construction", changed([](Bytes& b) { b[0x17] = fv::kFileHeaderConstruction; }), "not that of a written file"},
      {"blank", changed([](Bytes& b) { std::fill(b.begin(), b.begin() + 0x18, 0); }), "header gives a size of"},
  };
  for (const Case& c : cases) {
    FfsRead read = ReadFfsFile(c.bytes, "x.ffs");
    EXPECT_FALSE(read.Ok()) << c.name;
    EXPECT_NE(read.error.find(c.reason), std::string::npos) << c.name << ": " << read.error;
    // rfind from position 0 tests that the message begins with the name given to the reader.
    EXPECT_EQ(read.error.rfind("x.ffs: ", 0), 0u) << c.name << ": " << read.error;
  }
}

// A file that cannot be opened gives an empty vector, which the caller has to check for.
Bytes ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DriverFile, ShippedFileHoldsTheShippedImage) {
#if !defined(PCISIM_PE_IMAGE) || !defined(PCISIM_DRIVER_FFS)
  // Both paths are set by the build. If either one is absent there is nothing to compare, so the
  // test is skipped and not failed.
  GTEST_SKIP() << "this build makes no PE32+ image";
#else
  Bytes image = ReadAll(PCISIM_PE_IMAGE);
  Bytes ffs = ReadAll(PCISIM_DRIVER_FFS);
  ASSERT_FALSE(image.empty()) << PCISIM_PE_IMAGE;
  ASSERT_FALSE(ffs.empty()) << PCISIM_DRIVER_FFS;
  ExpectShippedForm(ffs, image);
  // The form was checked first, so a difference there is named by field; this last check then
  // covers every remaining byte.
  EXPECT_EQ(ffs, BuildPlatformPciDxeFile(image)) << "the build tool writes what the builder makes";
#endif
}

}  // namespace
