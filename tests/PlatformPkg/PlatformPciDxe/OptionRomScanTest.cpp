// The option ROM scan over firmware volumes, through a started driver image.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ScanWorld.h"

namespace optrom {
namespace {

using sim::RomCodeType;

// Keeps registry order and repeated IDs, so comparing the result with an expected list checks the
// order of registration and the number of entries as well as the IDs themselves.
std::vector<std::uint16_t> DeviceIds(const std::vector<sim::RegistryEntryView>& entries) {
  std::vector<std::uint16_t> ids;
  for (const auto& e : entries) ids.push_back(e.deviceId);
  return ids;
}

// Counts lookups, not successes: the log also records a read that did not find the file, so a file
// missing from one volume and found in the next counts as two.
std::size_t ReadsOf(sim::FirmwareVolumes& volumes, const EFI_GUID& file) {
  return static_cast<std::size_t>(std::count_if(volumes.SectionReads().begin(), volumes.SectionReads().end(),
                                                [&](const sim::SectionRead& r) { return Same(r.file, file); }));
}

// A revision 2 image with no device list registers under its own ID alone, so each file built this
// way adds exactly one entry, and the ID passed in tells which file that entry came from.
Bytes NetworkRom(std::uint16_t device) {
  return sim::BuildOptionRom(sim::RomImageSpec{
      .codeType = sim::RomCodeType::Efi, .vendorId = 0x8086, .deviceId = device, .revision = 2, .classBase = 0x02});
}

// Pins how the first three setup bytes gate the second file: it is scanned only if the variable
// exists and bytes 0 and 1 are both zero. Byte 2 changes nothing, since 0 0 0 and 0 0 1 both scan
// it. The first file is scanned in every row.
TEST(OptionRomScan, SetupOptionsDecideWhetherTheSecondFileIsScanned) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> setup;
    bool secondScanned;
  };
  // Builds a full 34-byte variable in which only the first three bytes vary, so a different result
  // between two rows can come from those bytes alone.
  auto setup = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    std::vector<std::uint8_t> bytes(34, 0);
    bytes[0] = b0;
    bytes[1] = b1;
    bytes[2] = b2;
    return std::optional(bytes);
  };
  const Case cases[] = {
      {"variable absent", std::nullopt, false}, {"0 0 0", setup(0, 0, 0), true}, {"1 0 0", setup(1, 0, 0), false},
      {"0 1 0", setup(0, 1, 0), false},         {"0 0 1", setup(0, 0, 1), true}, {"1 1 1", setup(1, 1, 1), false},
  };
  for (const Case& c : cases) {
    // Both files sit in the same volume under different IDs, so a missing 0x1002 entry means the
    // file was skipped by choice and not because it could not be found.
    ScanWorld world({VolumeOf({{kFirstOptionRomFile, NetworkRom(0x1001)}, {kSecondOptionRomFile, NetworkRom(0x1002)}})},
                    c.setup);
    ASSERT_EQ(world.entryStatus, EFI_SUCCESS) << c.name;
    auto registry = world.Registry();
    // Must stay a fatal check: the lines below index entry 0, which does not exist if nothing was
    // registered.
    ASSERT_EQ(registry.size(), c.secondScanned ? 2u : 1u) << c.name;
    EXPECT_TRUE(Same(registry[0].file, kFirstOptionRomFile)) << c.name;
    EXPECT_EQ(registry[0].deviceId, 0x1001) << c.name;
    EXPECT_EQ(ReadsOf(world.volumes(), kSecondOptionRomFile), c.secondScanned ? 1u : 0u)
        << c.name << ": a skipped file is not even read";
  }
}

// The image's own ID comes first, followed by its device list in list order. An entry equal to the
// own ID is dropped, but other repeats are kept: own 0x1041 with the list 0x1041, 0x1050, 0x1050
// gives 0x1041, 0x1050, 0x1050.
TEST(OptionRomScan, EachImageIsRegisteredUnderTheIdsItServes) {
  struct Case {
    const char* name;
    sim::RomImageSpec rom;
    std::vector<std::uint16_t> ids;
  };
  // The two display rows mark where the compatible IDs stop: a revision 3 image gets only what its
  // list names, and a revision 2 image of sub-class 0x80 gets only its own ID.
  const Case cases[] = {
      {"own ID in the list, another ID twice",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                         .vendorId = 0x1AF4,
                         .deviceId = 0x1041,
                         .revision = 3,
                         .classBase = 0x01,
                         .deviceList = {0x1041, 0x1050, 0x1050}},
       {0x1041, 0x1050, 0x1050}},
      {"zero device list offset",
       sim::RomImageSpec{
           .codeType = sim::RomCodeType::Efi, .vendorId = 0x1AF4, .deviceId = 0x1041, .revision = 3, .classBase = 0x01},
       {0x1041}},
      {"revision 3 display image with a list",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                         .vendorId = 0x1002,
                         .deviceId = 0x1638,
                         .revision = 3,
                         .classBase = 0x03,
                         .deviceList = {0x1636}},
       {0x1638, 0x1636}},
      {"revision 2 network image",
       sim::RomImageSpec{
           .codeType = sim::RomCodeType::Efi, .vendorId = 0x8086, .deviceId = 0x1533, .revision = 2, .classBase = 0x02},
       {0x1533}},
      {"revision 2 display image of another sub-class",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                         .vendorId = 0x1002,
                         .deviceId = 0x15DD,
                         .revision = 2,
                         .classBase = 0x03,
                         .classSub = 0x80},
       {0x15DD}},
  };
  for (const Case& c : cases) {
    Bytes rom = sim::BuildOptionRom(c.rom);
    // The second file is enabled by the default setup but absent from the volume, so every
    // registered entry comes from this one image.
    ScanWorld world({VolumeOf({{kFirstOptionRomFile, rom}})});
    auto registry = world.Registry();
    EXPECT_EQ(DeviceIds(registry), c.ids) << c.name;
    for (const auto& entry : registry) {
      EXPECT_EQ(entry.vendorId, c.rom.vendorId) << c.name;
      // An image serving several IDs is loaded once and referenced by each of its entries, so one
      // buffer backs them all and must not be freed on behalf of a single entry.
      EXPECT_EQ(entry.romImage, registry[0].romImage) << c.name << ": all entries share the image";
      EXPECT_EQ(entry.romSize, rom.size()) << c.name;
    }
  }
}

// A legacy display image of revision 0 is also registered under two fixed IDs, 0x1002 and then
// 0x1636, after its own. A fixed ID equal to the own ID is left out, so own 0x1636 gives 0x1636,
// 0x1002 and not three entries.
TEST(OptionRomScan, LegacyDisplayImagesAnswerForTheCompatibleIdsToo) {
  struct Case {
    const char* name;
    sim::RomImageSpec rom;
    std::vector<std::uint16_t> ids;
  };
  sim::RomImageSpec checksumInsidePcir = sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                           .vendorId = 0x1002,
                                                           .deviceId = 0x15DD,
                                                           .revision = 0,
                                                           .classBase = 0x03,
                                                           .checksumOffset = 0x21};
  // The checksum request has to go before the structure moves to 0x1C. The four signature bytes
  // fill 0x1C to 0x1F and the vendor ID takes 0x20 and 0x21, so a checksum stored at 0x21 would
  // overwrite half of that ID.
  checksumInsidePcir.checksumOffset.reset();
  checksumInsidePcir.pcirOffset = 0x1C;  // byte 0x21 is the vendor ID's high byte there
  const Case cases[] = {
      {"own ID in neither slot",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                         .vendorId = 0x1002,
                         .deviceId = 0x15DD,
                         .revision = 0,
                         .classBase = 0x03,
                         .checksumOffset = 0x21},
       {0x15DD, 0x1002, 0x1636}},
      {"own ID in the second slot",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                         .vendorId = 0x1002,
                         .deviceId = 0x1636,
                         .revision = 0,
                         .classBase = 0x03,
                         .checksumOffset = 0x21},
       {0x1636, 0x1002}},
      {"own ID in the first slot",
       sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                         .vendorId = 0x1002,
                         .deviceId = 0x1002,
                         .revision = 0,
                         .classBase = 0x03,
                         .checksumOffset = 0x21},
       {0x1002, 0x1636}},
      {"checksum byte inside the PCI data structure", checksumInsidePcir, {0x15DD}},
  };
  for (const Case& c : cases) {
    ScanWorld world({VolumeOf({{kFirstOptionRomFile, sim::BuildOptionRom(c.rom)}})});
    EXPECT_EQ(DeviceIds(world.Registry()), c.ids) << c.name;
  }
}

TEST(OptionRomScan, OnlyTheFirstVolumeInHandleOrderThatHoldsTheFileIsUsed) {
  // Volume 0 holds only the second file, so the search for the first file has to get past a volume
  // that fails before it reaches one that succeeds.
  Bytes withoutFile = VolumeOf({{kSecondOptionRomFile, NetworkRom(0x2000)}});
  Bytes first = VolumeOf({{kFirstOptionRomFile, NetworkRom(0xAAAA)}});
  Bytes second = VolumeOf({{kFirstOptionRomFile, NetworkRom(0xBBBB)}});
  ScanWorld world({withoutFile, first, second});
  auto registry = world.Registry();
  // Entries follow the order of the files, not of the volumes: 0xAAAA from volume 1 precedes
  // 0x2000 from volume 0 because the first file is scanned to its end before the second is looked
  // up.
  ASSERT_EQ(DeviceIds(registry), (std::vector<std::uint16_t>{0xAAAA, 0x2000}));
  // The log mixes reads of both files, so only those for the first file are collected. Volume 0
  // misses, volume 1 hits, and the search ends there, which leaves 0xBBBB unregistered.
  std::vector<std::size_t> tried;
  for (const auto& read : world.volumes().SectionReads()) {
    if (Same(read.file, kFirstOptionRomFile)) tried.push_back(read.volume);
  }
  EXPECT_EQ(tried, (std::vector<std::size_t>{0, 1})) << "the third volume is never asked";
}

// The scan at driver entry makes generation 1 and the request makes generation 2. New entries are
// appended and old ones stay, so the registry grows with each request while the lookup still stops
// at the oldest match.
TEST(OptionRomScan, EveryGetPciRomScansAgainAndTheEarliestGenerationAnswers) {
  ScanWorld world(
      {VolumeOf({{kFirstOptionRomFile, sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                                             .vendorId = 0x1002,
                                                                             .deviceId = 0x1636,
                                                                             .revision = 0,
                                                                             .classBase = 0x03,
                                                                             .checksumOffset = 0x21})}})});
  auto before = world.Registry();
  ASSERT_EQ(DeviceIds(before), (std::vector<std::uint16_t>{0x1636, 0x1002}));
  VOID* image = nullptr;
  UINTN size = 0;
  ASSERT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &size), EFI_SUCCESS);
  auto after = world.Registry();
  // Entries 0 and 2 are the same ID from two generations, which is why the checks below compare
  // these two indexes.
  ASSERT_EQ(DeviceIds(after), (std::vector<std::uint16_t>{0x1636, 0x1002, 0x1636, 0x1002}));
  EXPECT_NE(after[2].romImage, after[0].romImage) << "each run reads the section again";
  // The caller gets the address held in the registry, not a copy, so that buffer has to stay
  // allocated for as long as its entry exists.
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(image), after[0].romImage);
  EXPECT_EQ(size, after[0].romSize);
  EXPECT_EQ(after[0].generation, 1u);
  EXPECT_EQ(after[2].generation, 2u);
}

TEST(OptionRomScan, AVolumeInstalledAfterEntryIsFoundByTheNextRequest) {
  ScanWorld world({});
  EXPECT_TRUE(world.Registry().empty());
  ASSERT_NE(world.volumes().Install("late", VolumeOf({{kFirstOptionRomFile, NetworkRom(0x1533)}})), nullptr);
  VOID* image = nullptr;
  UINTN size = 0;
  // The late image is registered under 0x1533 while the request is for 0x1636, so the request
  // finds nothing. The registry check that follows shows that the scan ran all the same.
  EXPECT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &size), EFI_NOT_FOUND);
  EXPECT_EQ(DeviceIds(world.Registry()), (std::vector<std::uint16_t>{0x1533}));
}

TEST(OptionRomScan, ResourceExhaustionInTheHandleLookupStopsTheScan) {
  ScanWorld world({VolumeOf({{kFirstOptionRomFile, NetworkRom(0x1533)}})});
  std::size_t before = world.Registry().size();
  // Only the next pool allocation fails, and the scan makes it while looking up the volume
  // handles, before any file is read. The error is therefore returned with the registry unchanged,
  // and the second scan succeeds without any reset.
  world.platform().memory().FailNextPoolAllocations(1);
  EXPECT_EQ(world.Scan(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(world.Registry().size(), before);
  EXPECT_EQ(world.Scan(), EFI_SUCCESS);
  EXPECT_EQ(world.Registry().size(), before + 1);
}

// Images the scan must not register, and how far it may read into them.
TEST(OptionRomScan, MalformedImagesAreSkippedAndTheScanGoesOn) {
  // A sound image that names three IDs. Each case that starts from it damages a copy, so an ID
  // from this spec turning up in the registry means the damaged image was accepted.
  sim::RomImageSpec good = sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                             .vendorId = 0x1002,
                                             .deviceId = 0x1638,
                                             .revision = 3,
                                             .classBase = 0x03,
                                             .deviceList = {0x1636, 0x164C}};
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
  };
  // The cuts leave a structure one byte short. With the structure at 0x1C, 0x1C + 0x17 keeps 0x17
  // of the 0x18 bytes of the basic layout, and 0x1C + 0x1B keeps 0x1B of the 0x1C bytes that
  // revision 3 needs.
  const Case cases[] = {
      {"section shorter than a ROM header", [] { return Bytes(0x10, 0x55); }, "shorter than an expansion ROM header"},
      {"no 55 AA", [&] { auto s = good; s.badRomSignature = true; return sim::BuildOptionRom(s); }, "not 55 AA"},
      {"offset beyond the section", [&] { auto s = good; s.pcirPointer = 0xFF00; return sim::BuildOptionRom(s); },
       "does not fit"},
      {"structure cut by the section end",
       [&] { Bytes rom = sim::BuildOptionRom(good); rom.resize(0x1C + 0x17); return rom; }, "does not fit"},
      {"no PCIR", [&] { auto s = good; s.badPcirSignature = true; return sim::BuildOptionRom(s); }, "not \"PCIR\""},
      {"revision-3 fields cut by the section end",
       [&] { Bytes rom = sim::BuildOptionRom(good); rom.resize(0x1C + 0x1B); return rom; }, "runs past the section"},
      {"device list beyond the section",
       [&] { auto s = good; s.deviceListOffset = 0x7000; return sim::BuildOptionRom(s); }, "no zero entry"},
      {"device list without its zero entry inside the section",
       [&] {
         auto s = good;
         s.omitDeviceListTerminator = true;
         Bytes rom = sim::BuildOptionRom(s);
         // The list starts at 0x1C + 0x1C = 0x38. ID 0x1636 fills 0x38 and 0x39, and 0x3A holds
         // 0x4C, the low byte of 0x164C, so reading the second ID whole would run one byte past
         // the section.
         rom.resize(0x1C + 0x1C + 3);  // the second ID's low byte is the last byte
         return rom;
       },
       "no zero entry"},
  };
  for (const Case& c : cases) {
    Bytes bad = c.make();
    sim::RomImageSpec otherSpec = sim::RomImageSpec{
        .codeType = sim::RomCodeType::Efi, .vendorId = 0x8086, .deviceId = 0x1533, .revision = 2, .classBase = 0x02};
    otherSpec.codeSize = 1500;  // a size no skipped image has, so a reused address is told apart
    Bytes other = sim::BuildOptionRom(otherSpec);
    // The damaged image is in the file scanned first and the sound one in the file scanned second,
    // so finding 0x1533 proves that the scan went on after the skip.
    ScanWorld world({VolumeOf({{kFirstOptionRomFile, bad}, {kSecondOptionRomFile, other}})});
    ASSERT_EQ(world.entryStatus, EFI_SUCCESS) << c.name;
    auto registry = world.Registry();
    ASSERT_EQ(DeviceIds(registry), (std::vector<std::uint16_t>{0x1533})) << c.name << ": the next file is still scanned";
    EXPECT_TRUE(world.platform().faults().Empty()) << c.name;

    // The skipped section went back to the pool.
    const sim::SectionRead& read = world.volumes().SectionReads().front();
    ASSERT_TRUE(Same(read.file, kFirstOptionRomFile));
    auto pool = world.platform().memory().FindPool(read.buffer);
    // The pool may hand the freed address to the second image, so an allocation found there is not
    // proof of a leak. Only one with the damaged section's size is.
    EXPECT_FALSE(pool && pool->size == bad.size()) << c.name << ": skipped section kept";

    nlohmann::json report = sim::OptionRomsJson(world.image(), world.platform().ram(), world.volumes());
    ASSERT_EQ(report["skipped"].size(), 1u) << c.name << report.dump(1);
    EXPECT_EQ(report["skipped"][0]["file"], "9CBA9D12-A029-4366-AB1E-172B81914757");
    // Matching the reason shows that the image was turned down for the defect the case introduced
    // and not for some other one met earlier.
    EXPECT_NE(report["skipped"][0]["reason"].get<std::string>().find(c.reason), std::string::npos)
        << c.name << ": " << report["skipped"][0]["reason"];
  }
}

// An image that declares more 512-byte units than its section holds would be handed out cut
// short: it is skipped like the malformed ones, and the images it names answer from nothing.
TEST(OptionRomScan, AnImageLongerThanItsSectionIsSkipped) {
  sim::RomImageSpec network = sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                                .vendorId = 0x10EC,
                                                .deviceId = 0x8168,
                                                .revision = 3,
                                                .classBase = 0x02,
                                                .deviceList = {0x8136}};
  network.codeSize = 0x1000;
  const Bytes whole = sim::BuildOptionRom(network);
  struct Case {
    std::size_t keep;
    std::vector<std::uint16_t> registered;
  };
  // The limit is exact: the full section registers both IDs, and one missing byte registers none.
  // The last length, 0x4DF or 1247 bytes, is not a multiple of 512, so it also covers a section
  // ending inside a unit.
  for (const Case& c : {Case{whole.size(), {0x8168, 0x8136}}, Case{whole.size() - 1, {}}, Case{0x4DF, {}}}) {
    SCOPED_TRACE(testing::Message() << "section of " << c.keep << " of " << whole.size() << " bytes");
    // Cutting after the build leaves the declared length in the header untouched, so the header
    // promises more than the section holds.
    Bytes section(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep));
    ScanWorld world({VolumeOf({{kFirstOptionRomFile, section}})});
    ASSERT_EQ(world.entryStatus, EFI_SUCCESS);
    EXPECT_EQ(DeviceIds(world.Registry()), c.registered);
    if (c.registered.empty()) {
      const sim::SectionRead& read = world.volumes().SectionReads().front();
      auto pool = world.platform().memory().FindPool(read.buffer);
      // No second file is loaded here that could take over a freed buffer, so comparing the start
      // address is enough and the size need not be checked.
      EXPECT_FALSE(pool && pool->address == read.buffer) << "skipped section kept";
    }
    EXPECT_TRUE(world.platform().faults().Empty());
  }
}

}  // namespace
}  // namespace optrom
