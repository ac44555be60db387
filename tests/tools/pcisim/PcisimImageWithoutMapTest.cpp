// pcisim with the shipped PE32+ file copied alone, without the linker map beside it: the
// report says what it cannot show for this image instead of showing nothing, and a scenario
// step that needs the image's internals refuses with exit code 2 rather than passing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ScratchDirectory.h"
#include "support/ImageFixture.h"
#include "support/PcisimTool.h"
#include "support/ScratchDirectory.h"
#include "sim/image/NativeExecution.h"

namespace {

class PcisimImageWithoutMap : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PE();
#ifdef PCISIM_PE_IMAGE
    image_ = (scratch_ / "PlatformPciDxe.efi").string();
    std::filesystem::copy_file(PCISIM_PE_IMAGE, image_);
#endif
  }
  test::ScratchDirectory scratch_;
  std::string image_;
};

TEST_F(PcisimImageWithoutMap, RegistryIsShownAsUnavailableAndTheGpuAnswerNamesItsSection) {
  test::ToolRun text = test::Pcisim("boot --image " + image_);
  EXPECT_EQ(text.exitCode, 0) << text.out;
  EXPECT_NE(text.out.find("unavailable for this image"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("null"), std::string::npos) << text.out;

  test::ToolRun json = test::Pcisim("boot --json --image " + image_);
  auto report = nlohmann::json::parse(json.out);
  EXPECT_TRUE(report["option_roms"]["registry"].empty());
  EXPECT_NE(report["option_roms"]["registry_unavailable"].get<std::string>().find("mOptionRomList"),
            std::string::npos);
  bool gpuAnswered = false;
  for (const auto& answer : report["pci"]["rom_requests"]) {
    if (answer["status"] == "0x0") {
      gpuAnswered = true;
      EXPECT_TRUE(answer["rom_file"].is_string()) << answer.dump();
      EXPECT_EQ(answer["sha256"].get<std::string>().size(), 64u) << answer.dump();
    }
  }
  EXPECT_TRUE(gpuAnswered) << report["pci"].dump(2);
}

TEST_F(PcisimImageWithoutMap, RecordAfterResumeRefusesWithItsReason) {
  test::ToolRun run = test::Pcisim("boot --record-after-resume --image " + image_);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("RecordPciConfigWrite is unavailable for this image"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(exit code 2)"), std::string::npos) << run.out;
}

}  // namespace
