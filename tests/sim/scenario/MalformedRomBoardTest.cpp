// A board whose option ROM is damaged still boots: the driver reads the damaged section, keeps
// none of it, and the GPU is served from the other file.
#include <gtest/gtest.h>

#include "support/BothImagesFixture.h"
#include "sim/scenario/BootSession.h"

namespace {

class MalformedRomBoard : public test::BothImages {};

TEST_P(MalformedRomBoard, TruncatedLegacyImageIsSkippedAndTheSecondFileServesTheGpu) {
  sim::BootOptions options;
  auto& first = options.board.firmwareVolumes.at(0).files.at(0);
  first.truncateTo = 0x20;  // ends before the PCI data structure
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  EXPECT_TRUE(report["faults"].empty());

  bool damagedRead = false;
  for (const auto& read : report["option_roms"]["section_reads"]) {
    damagedRead |= read["file"] == first.guid && read["status"] == "0x0" && read["size"] == 0x20;
  }
  EXPECT_TRUE(damagedRead) << report["option_roms"].dump(2);
  for (const auto& entry : report["option_roms"]["registry"]) {
    EXPECT_NE(entry["file"], first.guid);
  }
  // The second file's revision-3 image still serves the GPU; without it the answer is not found.
  for (const auto& request : report["pci"]["rom_requests"]) {
    if (request["bdf"] == "01:00.0") {
      EXPECT_EQ(request["status"], "0x0");
      EXPECT_EQ(request["rom_file"], options.board.firmwareVolumes.at(1).files.at(0).guid) << request.dump();
      EXPECT_EQ(request["pcir_vendor_id"], request["vendor_id"]) << request.dump();
      EXPECT_EQ(request["differs_from_section"], false) << "a revision-3 image is handed out as the volume holds it";
    }
  }
}

TEST_P(MalformedRomBoard, WithOnlyTheDamagedFileTheGpuGetsNotFound) {
  sim::BootOptions options;
  auto& volumes = options.board.firmwareVolumes;
  volumes.at(0).files.at(0).truncateTo = 0x20;
  volumes.erase(volumes.begin() + 1);
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  for (const auto& request : report["pci"]["rom_requests"]) {
    EXPECT_EQ(request["status"], "0x800000000000000E") << request.dump();
    EXPECT_EQ(request["status_name"], "EFI_NOT_FOUND");
  }
}

INSTANTIATE_FOR_BOTH_IMAGES(MalformedRomBoard);

}  // namespace
