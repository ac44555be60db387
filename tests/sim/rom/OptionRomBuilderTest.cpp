// The option ROM builder's images, read back field by field with the PCI expansion ROM structs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "PciExpansionRom.h"
#include "sim/rom/OptionRomBuilder.h"
#include "sim/rom/OptionRomInspector.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out instead of casting the pointer, because a structure in a ROM may start at
// an offset that isn't aligned for T. There is no bounds check: offset plus the size of T must lie
// within the bytes. T must be trivially copyable.
template <class T>
T At(const Bytes& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(OptionRomBuilder, EveryRevisionAndCodeTypeCarriesItsFieldsAndSumsToZero) {
  for (sim::RomCodeType type : {sim::RomCodeType::Legacy, sim::RomCodeType::Efi}) {
    for (std::uint8_t revision = 0; revision <= 3; ++revision) {
      sim::RomImageSpec spec;
      spec.codeType = type;
      spec.vendorId = 0x8086;
      spec.deviceId = 0x1533;
      spec.revision = revision;
      spec.classBase = 0x02;
      spec.classSub = 0x00;
      spec.classInterface = 0x01;
      spec.deviceList = {0x1534, 0x1536};
      // Not a multiple of 512, so the builder has to round the image up.
      spec.codeSize = 700;
      Bytes rom = sim::BuildOptionRom(spec);
      SCOPED_TRACE(testing::Message() << "revision " << int(revision) << (type == sim::RomCodeType::Efi ? " UEFI" : " legacy"));

      ASSERT_EQ(rom.size() % 512, 0u);
      // The bytes of an image must add up to 0 modulo 256.
      EXPECT_EQ(sim::ByteSum(rom), 0);
      auto header = At<PCI_EXPANSION_ROM_HEADER>(rom, 0);
      EXPECT_EQ(header.Signature, 0xAA55);
      // Read with the revision 3 layout at each revision. Below 3 the structure ends after 0x18
      // bytes and the last four read here belong to whatever follows, so the fields in them are
      // used only under the revision check further down.
      auto pcir = At<PCI_3_0_DATA_STRUCTURE>(rom, header.PcirOffset);
      EXPECT_EQ(pcir.Signature, PCI_DATA_STRUCTURE_SIGNATURE);
      EXPECT_EQ(pcir.VendorId, 0x8086);
      EXPECT_EQ(pcir.DeviceId, 0x1533);
      EXPECT_EQ(pcir.Revision, revision);
      // The class code is stored lowest byte first: interface 0x01, subclass 0x00, base class
      // 0x02.
      EXPECT_EQ(pcir.ClassCode[0], 0x01);
      EXPECT_EQ(pcir.ClassCode[1], 0x00);
      EXPECT_EQ(pcir.ClassCode[2], 0x02);
      // Lengths count 512-byte blocks: the 700 bytes of code alone already need 2.
      EXPECT_EQ(pcir.ImageLength * 512u, rom.size());
      EXPECT_EQ(pcir.Indicator, PCI_INDICATOR_LAST_IMAGE);
      EXPECT_EQ(pcir.Length, revision >= 3 ? 0x1C : 0x18);
      if (type == sim::RomCodeType::Efi) {
        // The same bytes at offset 0, now seen through the UEFI header, which shares its signature
        // and PcirOffset with the generic one.
        auto efi = At<EFI_PCI_EXPANSION_ROM_HEADER>(rom, 0);
        EXPECT_EQ(efi.EfiSignature, 0x0EF1u);
        EXPECT_EQ(efi.InitializationSize * 512u, rom.size());
        EXPECT_EQ(pcir.CodeType, PCI_CODE_TYPE_EFI_IMAGE);
        // The first letter of the "MZ" that opens a PE file, so the offset leads to the image
        // itself.
        EXPECT_EQ(rom[efi.EfiImageHeaderOffset], 'M');
      } else {
        EXPECT_EQ(At<EFI_LEGACY_EXPANSION_ROM_HEADER>(rom, 0).Size512 * 512u, rom.size());
        EXPECT_EQ(pcir.CodeType, PCI_CODE_TYPE_PCAT_IMAGE);
      }
      if (revision >= 3) {
        ASSERT_NE(pcir.DeviceListOffset, 0);
        // The list's offset counts from the start of the PCIR structure, not from the start of the
        // image.
        std::size_t list = header.PcirOffset + pcir.DeviceListOffset;
        EXPECT_EQ(At<std::uint16_t>(rom, list), 0x1534);
        EXPECT_EQ(At<std::uint16_t>(rom, list + 2), 0x1536);
        EXPECT_EQ(At<std::uint16_t>(rom, list + 4), 0) << "the list ends with its zero entry";
      }
    }
  }
}

TEST(OptionRomBuilder, ImagesFollowEachOtherAndOnlyTheLastCarriesTheIndicator) {
  sim::RomImageSpec legacy =
      sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy, .vendorId = 0x10DE, .deviceId = 0x1C82, .revision = 3};
  sim::RomImageSpec uefi = legacy;
  uefi.codeType = sim::RomCodeType::Efi;
  // A size of its own, so the second image can't be mistaken for a repeat of the first.
  uefi.codeSize = 2000;
  std::vector<sim::RomImageSpec> images = {legacy, uefi};
  Bytes rom = sim::BuildOptionRom(images);
  // The split point comes from the first image's own length field, the way a reader walks from one
  // image to the next.
  std::size_t first = At<PCI_3_0_DATA_STRUCTURE>(rom, At<PCI_EXPANSION_ROM_HEADER>(rom, 0).PcirOffset).ImageLength * 512u;
  // Guards the two slices below; a length equal to the ROM's size would leave no second image.
  ASSERT_LT(first, rom.size());
  Bytes firstImage(rom.begin(), rom.begin() + static_cast<std::ptrdiff_t>(first));
  Bytes secondImage(rom.begin() + static_cast<std::ptrdiff_t>(first), rom.end());
  // Each image has to sum to zero by itself; a sum over the whole ROM could hide two errors that
  // cancel out.
  EXPECT_EQ(sim::ByteSum(firstImage), 0);
  EXPECT_EQ(sim::ByteSum(secondImage), 0);
  auto pcir1 = At<PCI_3_0_DATA_STRUCTURE>(firstImage, At<PCI_EXPANSION_ROM_HEADER>(firstImage, 0).PcirOffset);
  // PcirOffset counts from the start of its own image, which is why the second image is cut out
  // before it is read.
  auto pcir2 = At<PCI_3_0_DATA_STRUCTURE>(secondImage, At<PCI_EXPANSION_ROM_HEADER>(secondImage, 0).PcirOffset);
  EXPECT_EQ(pcir1.Indicator, 0);
  EXPECT_EQ(pcir2.Indicator, PCI_INDICATOR_LAST_IMAGE);
  EXPECT_EQ(pcir2.CodeType, PCI_CODE_TYPE_EFI_IMAGE);
}

TEST(OptionRomBuilder, ChecksumByteGoesWhereAskedAndNeverIntoAStructure) {
  sim::RomImageSpec spec = sim::RomImageSpec{
      .codeType = sim::RomCodeType::Legacy, .vendorId = 0x1002, .deviceId = 0x1636, .revision = 0, .classBase = 3};
  spec.checksumOffset = 0x21;
  Bytes rom = sim::BuildOptionRom(spec);
  EXPECT_EQ(sim::ByteSum(rom), 0);
  Bytes unsummed = rom;
  unsummed[0x21] = 0;
  // With the checksum byte cleared, the negated sum of the rest must be that byte: if the rest
  // adds up to 0x30, it is 0xD0, as 0x30 + 0xD0 = 0x100.
  EXPECT_EQ(static_cast<std::uint8_t>(-sim::ByteSum(unsummed)), rom[0x21]);

  // The device ID lies 6 bytes into the PCIR structure, after the 4-byte signature and the 2-byte
  // vendor ID; 0x40 is where that structure starts in this legacy image.
  for (std::size_t inside : {std::size_t{0x18}, std::size_t{0x40 + 6}}) {  // the header's PcirOffset, the device ID
    spec.checksumOffset = inside;
    EXPECT_THROW(sim::BuildOptionRom(spec), std::invalid_argument) << inside;
  }
}

// The simulator's own reading agrees with what the builder meant, fault by fault.
TEST(OptionRomInspector, NamesTheFaultOfEachDamagedImage) {
  sim::RomImageSpec good = sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                             .vendorId = 0x1002,
                                             .deviceId = 0x1638,
                                             .revision = 3,
                                             .classBase = 3,
                                             .deviceList = {0x1636, 0x164C}};
  // The image is built when the loop calls make, and reason is a part of the expected message. The
  // cuts count from the PCIR structure at 0x1C: 0x10 bytes are less than the base 0x18, while 0x1A
  // hold the base part but not the full 0x1C of revision 3. The first case, 0x19 bytes, is one
  // short of the 0x1A-byte header.
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
  } cases[] = {
      {"shorter than a header", [] { return Bytes(0x19, 0x55); }, "shorter than an expansion ROM header"},
      {"ROM signature", [&] { auto s = good; s.badRomSignature = true; return sim::BuildOptionRom(s); }, "not 55 AA"},
      {"PCIR signature", [&] { auto s = good; s.badPcirSignature = true; return sim::BuildOptionRom(s); },
       "not \"PCIR\""},
      {"offset past the end", [&] { auto s = good; s.pcirPointer = 0xFFF0; return sim::BuildOptionRom(s); },
       "does not fit"},
      {"structure cut by the end",
       [&] { Bytes rom = sim::BuildOptionRom(good); rom.resize(0x1C + 0x10); return rom; }, "does not fit"},
      {"revision-3 part cut by the end",
       [&] { Bytes rom = sim::BuildOptionRom(good); rom.resize(0x1C + 0x1A); return rom; }, "runs past the section"},
      {"list offset past the end", [&] { auto s = good; s.deviceListOffset = 0x8000; return sim::BuildOptionRom(s); },
       "no zero entry"},
      {"list without its zero entry",
       [&] {
         auto s = good;
         // Leaving out the terminator isn't enough, since zero bytes after the list could be read
         // as one. The ROM is therefore cut at 0x3C: header 0x1C, structure 0x1C and two IDs of 2
         // bytes.
         s.omitDeviceListTerminator = true;
         Bytes rom = sim::BuildOptionRom(s);
         rom.resize(0x1C + 0x1C + 4);  // ends right after the two IDs
         return rom;
       },
       "no zero entry"},
  };
  // The undamaged image must pass first; otherwise a reason found below might not come from the
  // damage.
  EXPECT_FALSE(sim::InspectOptionRom(sim::BuildOptionRom(good)).skipReason.has_value());
  for (const Case& c : cases) {
    sim::RomInspection inspection = sim::InspectOptionRom(c.make());
    ASSERT_TRUE(inspection.skipReason.has_value()) << c.name;
    EXPECT_NE(inspection.skipReason->find(c.reason), std::string::npos) << c.name << ": " << *inspection.skipReason;
    // A skipped image must not leave any registration behind, not even for IDs that could be read
    // before the fault.
    EXPECT_TRUE(inspection.registrations.empty()) << c.name;
  }
}

}  // namespace
