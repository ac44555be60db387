// What GetPciRom hands out: the legacy display rewrite, the default board's answers, the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "support/ScratchDirectory.h"
#include "PciExpansionRom.h"
#include "ScanWorld.h"

namespace optrom {
namespace {

// Asks GetPciRom for option ROMs on simulated boards and compares the bytes, buffer addresses and
// pool records it hands out with the images the tests built and with the scan's registry. A
// ScanWorld is built from volumes or a whole board, and requests then go through its device
// handles. Handed-out memory is copied into Bytes, so that a later request can be shown to leave
// it alone. The last two tests also read the JSON report, which tells why an image was skipped or
// a volume rejected.
Bytes Copy(VOID* image, UINTN size) {
  auto* bytes = static_cast<std::uint8_t*>(image);
  return Bytes(bytes, bytes + size);
}

// Follows PcirOffset from the ROM header to the PCI data structure. memcpy avoids reading a
// structure at an address that may not be aligned for it. Nothing is bounds-checked, so the image
// must be whole.
std::uint16_t PcirDeviceId(const Bytes& image) {
  PCI_EXPANSION_ROM_HEADER header;
  std::memcpy(&header, image.data(), sizeof header);
  PCI_DATA_STRUCTURE pcir;
  std::memcpy(&pcir, image.data() + header.PcirOffset, sizeof pcir);
  return pcir.DeviceId;
}

TEST(LegacyDisplayRewrite, ACompatibleIdGetsARewrittenCopyThatLaterRequestsLeaveAlone) {
  // Both bytes of the ID differ between 0x5159 and 0x1636.
  Bytes original = sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                         .vendorId = 0x1002,
                                                         .deviceId = 0x5159,
                                                         .revision = 0,
                                                         .classBase = 0x03,
                                                         .checksumOffset = 0x21});
  // The starting sum has to be zero, or a zero sum after the rewrite would not show that the
  // checksum was adjusted.
  ASSERT_EQ(sim::ByteSum(original), 0);
  // The added function gives the image's own ID a device handle, which the second request below
  // needs.
  ScanWorld world({VolumeOf({{kFirstOptionRomFile, original}})}, SetupBothFiles(),
                  {sim::PciFunctionConfig{
                      .name = "test-device", .bus = 0x30, .vendorId = 0x1002, .deviceId = 0x5159, .classBase = 0x03}});
  auto registry = world.Registry();
  ASSERT_FALSE(registry.empty());
  auto* buffer = reinterpret_cast<VOID*>(registry[0].romImage);

  VOID* image = nullptr;
  UINTN size = 0;
  ASSERT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &size), EFI_SUCCESS);
  EXPECT_NE(image, buffer) << "the rewrite goes into a copy";
  auto pool = world.platform().memory().FindPool(reinterpret_cast<std::uint64_t>(image));
  ASSERT_TRUE(pool.has_value());
  // The pointer must be the start of an allocation that is exactly as long as the image, not a
  // place inside some larger buffer.
  EXPECT_EQ(pool->address, reinterpret_cast<std::uint64_t>(image));
  EXPECT_EQ(pool->type, EfiBootServicesData);
  EXPECT_EQ(pool->size, size);
  Bytes rewritten = Copy(image, size);
  EXPECT_EQ(PcirDeviceId(rewritten), 0x1636);
  // The ID bytes go from 59 51 to 36 16, which lowers the sum by 0x23 + 0x3B = 0x5E. The checksum
  // byte therefore has to rise by 0x5E, modulo 256, to bring the sum back to zero.
  EXPECT_EQ(sim::ByteSum(rewritten), 0) << "the image still sums to zero";
  // The device ID lies 6 bytes into the PCI data structure, so bytes 0x46 and 0x47 may differ, and
  // the checksum byte with them. A difference anywhere else ends the test.
  std::size_t pcir = 0x40;
  for (std::size_t i = 0; i < size; ++i) {
    if (i == LEGACY_DISPLAY_CHECKSUM_OFFSET || i == pcir + 6 || i == pcir + 7) continue;
    ASSERT_EQ(rewritten[i], original[i]) << "byte " << i << " is not the rewrite's to change";
  }
  // A rewrite made in place would have changed the registry's image for later requests, including
  // one for its own ID.
  EXPECT_EQ(Copy(buffer, size), original) << "the registry keeps the image as the volume holds it";

  // The image's own ID answers from the registry's buffer; the copy handed out first keeps its ID.
  VOID* again = nullptr;
  ASSERT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x5159), &again, &size), EFI_SUCCESS);
  EXPECT_EQ(again, buffer);
  EXPECT_EQ(Copy(again, size), original);
  // `size` now comes from the second request; it still fits the first copy because the rewrite
  // keeps the image's length.
  EXPECT_EQ(Copy(image, size), rewritten);
  EXPECT_TRUE(world.platform().faults().Empty());
}

TEST(LegacyDisplayRewrite, WithoutPoolForTheCopyNothingIsHandedOut) {
  ScanWorld world(
      {VolumeOf({{kFirstOptionRomFile, sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                                             .vendorId = 0x1002,
                                                                             .deviceId = 0x5159,
                                                                             .revision = 0,
                                                                             .classBase = 0x03,
                                                                             .checksumOffset = 0x21})}})},
      SetupBothFiles(),
      {sim::PciFunctionConfig{
          .name = "test-device", .bus = 0x30, .vendorId = 0x1002, .deviceId = 0x5159, .classBase = 0x03}});
  // Taken from the registry before the filter is set, so the filter can match the copy by its
  // exact length. at() throws if the scan registered nothing.
  auto size = world.Registry().at(0).romSize;
  // Set once the world is built, so that the scan itself runs with a working pool and the refusal
  // falls on the request.
  world.platform().memory().FailPoolAllocationsWhere(
      [size](EFI_MEMORY_TYPE type, UINTN asked) { return type == EfiBootServicesData && asked == size; });
  VOID* image = nullptr;
  UINTN handedSize = 0;
  EXPECT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &handedSize), EFI_OUT_OF_RESOURCES);
  // A caller that ignores the status must not find a size without an image, or an image without a
  // size.
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(handedSize, 0u);
}

TEST(LegacyDisplayRewrite, ImagesThatServeTheirOwnIdAreHandedOutUntouched) {
  // The image carries 0x1638 as its own ID and names 0x1636 just in its device list, so the
  // request below matches through the list.
  Bytes uefi = sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                                     .vendorId = 0x1002,
                                                     .deviceId = 0x1638,
                                                     .revision = 3,
                                                     .classBase = 0x03,
                                                     .deviceList = {0x1636}});
  ScanWorld world({VolumeOf({{kSecondOptionRomFile, uefi}})});
  VOID* image = nullptr;
  UINTN size = 0;
  ASSERT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &size), EFI_SUCCESS);
  // Comparing the whole image also shows that the ID in its data structure is still 0x1638, unlike
  // the legacy case, where the requested ID is written in.
  EXPECT_EQ(Copy(image, size), uefi) << "a revision-3 image answers for its list without a rewrite";
}

// The built-in board, its volumes installed as a boot installs them.
TEST(DefaultBoardRoms, TheGpuIsAnsweredFromTheFirstFileAndEveryOtherDeviceIsNotFound) {
  ScanWorld world(sim::DefaultBoard(), {});
  ASSERT_EQ(world.entryStatus, EFI_SUCCESS);
  // Both volumes must be in place first, or a device could be answered with EFI_NOT_FOUND merely
  // because a volume is missing.
  ASSERT_EQ(world.volumes().Count(), 2u);
  ASSERT_TRUE(world.volumes().Rejected().empty());
  for (const auto& device : world.platform().chipset().PciIoHandles()) {
    // The first four bytes of configuration space hold the vendor ID in the low half and the
    // device ID in the high half, so 0x16361002 is vendor 0x1002, device 0x1636.
    auto ids = world.platform().chipset().ConfigRead(device.bus, device.device, device.function, 0, 4);
    VOID* image = nullptr;
    UINTN size = 0;
    EFI_STATUS status = world.GetPciRom(device.handle, &image, &size);
    if (ids == 0x16361002) {
      ASSERT_EQ(status, EFI_SUCCESS);
      auto registry = sim::ReadOptionRomRegistry(world.image(), world.platform().ram(), world.volumes());
      // Looking the answer up by its address and ID leads from the memory handed out back to the
      // file and generation it came from.
      const auto* entry = sim::FindRegistryEntry(registry, reinterpret_cast<std::uint64_t>(image), 0x1002, 0x1636);
      ASSERT_NE(entry, nullptr);
      EXPECT_TRUE(Same(entry->file, kFirstOptionRomFile));
      EXPECT_EQ(entry->generation, 1u);
      Bytes rom = Copy(image, size);
      EXPECT_EQ(sim::ByteSum(rom), 0);
      EXPECT_EQ(PcirDeviceId(rom), 0x1636);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND) << std::hex << ids;
    }
  }
  EXPECT_TRUE(world.platform().faults().Empty());
}

TEST(BoardRomFiles, AnImageFileFromDiskIsScannedAsItIsAndATruncatedOneIsSkipped) {
  Bytes rom = sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                                    .vendorId = 0x10EC,
                                                    .deviceId = 0x8168,
                                                    .revision = 3,
                                                    .classBase = 0x02,
                                                    .deviceList = {0x8136}});
  test::ScratchDirectory scratch;
  const std::filesystem::path path = scratch / "pcisim-optrom.rom";
  {
    // The inner block closes the stream, so the bytes are on disk before the board reads the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rom.data()), static_cast<std::streamsize>(rom.size()));
  }
  // The empty optional uses the file whole; the second run keeps its first 0x30 bytes, 48 in all.
  for (std::optional<std::size_t> truncateTo : {std::optional<std::size_t>{}, std::optional<std::size_t>{0x30}}) {
    sim::Board board = ScanWorld::MakeBoard(SetupBothFiles(), {});
    sim::OptionRomFileConfig file{"9CBA9D12-A029-4366-AB1E-172B81914757", {}, path.string(), truncateTo};
    // Replaces the board's volumes with a single one, so whatever the registry holds must come
    // from this file.
    board.firmwareVolumes = {{"from-disk", {file}, false, true}};
    ScanWorld world(board, {});
    auto registry = world.Registry();
    nlohmann::json report = sim::OptionRomsJson(world.image(), world.platform().ram(), world.volumes());
    if (!truncateTo) {
      // One image gives two entries, its own ID first and then the one from its device list.
      ASSERT_EQ(registry.size(), 2u);
      EXPECT_EQ(registry[0].deviceId, 0x8168);
      EXPECT_EQ(registry[1].deviceId, 0x8136);
      // Compares the registered memory with the bytes written out, which shows that nothing was
      // changed between disk and registry.
      EXPECT_EQ(Copy(reinterpret_cast<VOID*>(registry[0].romImage), registry[0].romSize), rom);
    } else {
      EXPECT_TRUE(registry.empty());
      // A skipped image is listed once per scan, so the test asks for at least one entry; it also
      // keeps the index below in range.
      ASSERT_GE(report["skipped"].size(), 1u);
      EXPECT_NE(report["skipped"][0]["reason"].get<std::string>().find("does not fit"), std::string::npos);
    }
    EXPECT_TRUE(world.platform().faults().Empty());
  }
}

TEST(OptionRomReport, ListsTheRegistryWithGenerationsTheSkippedImagesAndTheRejectedVolumes) {
  Bytes truncated = sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                          .vendorId = 0x1002,
                                                          .deviceId = 0x1636,
                                                          .revision = 0,
                                                          .classBase = 0x03,
                                                          .checksumOffset = 0x21});
  // At 0x50 bytes just 16 bytes of that structure are left, fewer than it needs, while the ROM
  // header that points to it is still complete.
  truncated.resize(0x50);  // the PCI data structure at 0x40 is cut
  // The image inside is a complete one for 0x1636, so if this volume were accepted, the request
  // below would find an answer.
  Bytes broken =
      VolumeOf({{kFirstOptionRomFile, sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Legacy,
                                                                            .vendorId = 0x1002,
                                                                            .deviceId = 0x1636,
                                                                            .revision = 0,
                                                                            .classBase = 0x03,
                                                                            .checksumOffset = 0x21})}});
  // Clears the first character of the _FVH mark in the volume header and leaves the rest of the
  // volume as built.
  broken[0x28] = 0;  // signature
  ScanWorld world(
      {VolumeOf({{kFirstOptionRomFile, truncated}}),
       VolumeOf({{kSecondOptionRomFile, sim::BuildOptionRom(sim::RomImageSpec{.codeType = sim::RomCodeType::Efi,
                                                                              .vendorId = 0x1002,
                                                                              .deviceId = 0x1638,
                                                                              .revision = 3,
                                                                              .classBase = 0x03,
                                                                              .deviceList = {0x164C}})}})});
  // A rejected volume gives a null result here and is kept for the report with its reason.
  EXPECT_EQ(world.volumes().Install("broken", broken), nullptr);
  VOID* image = nullptr;
  UINTN size = 0;
  // Neither candidate for 0x1636 counts: one image is cut short and the other sits in the rejected
  // volume. The good image serves 0x1638 and 0x164C.
  EXPECT_EQ(world.GetPciRom(world.DeviceHandle(0x1002, 0x1636), &image, &size), EFI_NOT_FOUND);

  nlohmann::json report = sim::OptionRomsJson(world.image(), world.platform().ram(), world.volumes());
  const auto& registry = report["registry"];
  // One good image serving two IDs, recorded in two generations, makes 2 x 2 = 4 entries.
  ASSERT_EQ(registry.size(), 4u) << report.dump(1);
  // Device ID first, then the generation as text, which is why the loop converts the reported
  // number. The order is by generation, and within one the image's own ID comes before the listed
  // one.
  const char* expected[][3] = {{"0x1638", "1", ""}, {"0x164C", "1", ""}, {"0x1638", "2", ""}, {"0x164C", "2", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(registry[i]["file"], "6C568B33-E41D-420D-8591-A08BB06B33FD");
    EXPECT_EQ(registry[i]["vendor_id"], "0x1002");
    EXPECT_EQ(registry[i]["device_id"], expected[i][0]);
    EXPECT_EQ(std::to_string(registry[i]["generation"].get<unsigned>()), expected[i][1]);
    // Both IDs share one image of 512 bytes, the unit in which option ROM lengths are counted.
    EXPECT_EQ(registry[i]["size"], 512);
  }
  ASSERT_EQ(report["skipped"].size(), 2u) << "the truncated image, once per scan";
  for (const auto& skipped : report["skipped"]) {
    EXPECT_EQ(skipped["file"], "9CBA9D12-A029-4366-AB1E-172B81914757");
    EXPECT_NE(skipped["reason"].get<std::string>().find("does not fit"), std::string::npos);
  }
  ASSERT_EQ(report["rejected_volumes"].size(), 1u);
  EXPECT_EQ(report["rejected_volumes"][0]["volume"], "broken");
  // The reason must name the signature, which shows that the cleared byte caused the rejection and
  // not some other check.
  EXPECT_NE(report["rejected_volumes"][0]["reason"].get<std::string>().find("_FVH"), std::string::npos);
}

}  // namespace
}  // namespace optrom
