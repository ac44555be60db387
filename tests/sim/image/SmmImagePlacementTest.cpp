// The SMM copy of the image is SMM's alone: loaded for SMM, its code and globals are out of
// reach whenever the CPU is outside SMM, as SMRAM is, and in reach inside it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "boot_script/BootScriptFormat.h"
#include "sim/Platform.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeImage.h"
#include "sim/smm/Smm.h"
#include "support/BothImagesFixture.h"

namespace test {
namespace {

class SmmImagePlacement : public BothImages {
 protected:
  std::unique_ptr<sim::DriverImage> Load(sim::ImagePlacement placement) {
    std::string error;
    auto image = sim::LoadDriverImage(platform_, PathOf(GetParam()), error, placement);
    EXPECT_TRUE(image) << error;
    return image;
  }
  // A global the recorder writes; the PE image names it through its linker map.
  static BootScriptPrivateData** ActiveRecord(const sim::DriverImage& image) {
    return image.Symbol<BootScriptPrivateData*>("mActiveScriptData");
  }

  sim::Platform platform_{sim::DefaultBoard()};
};

TEST_P(SmmImagePlacement, TheSmmCopysGlobalsAreReachableInSmmOnly) {
  auto image = Load(sim::ImagePlacement::Smram);
  ASSERT_TRUE(image);
  BootScriptPrivateData** active = ActiveRecord(*image);
  ASSERT_NE(active, nullptr);
  if (GetParam() == ImageBuild::Pe) {
    const auto& pe = static_cast<const sim::PeImage&>(*image);
    EXPECT_TRUE(platform_.smm().smram().Contains(pe.Base(), pe.Size())) << std::hex << pe.Base();
  }
  auto* planted = reinterpret_cast<BootScriptPrivateData*>(0x1000);
  platform_.smm().RunInSmm([&] { *active = planted; });
  platform_.smm().RunInSmm([&] { EXPECT_EQ(*active, planted); });
  EXPECT_EXIT(
      {
        *active = nullptr;  // DXE code, or the operating system, writing the SMM copy's global
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
  EXPECT_EXIT(
      {
        volatile auto stray = *active;
        (void)stray;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
}

// The same file loaded for DXE stays in platform memory, reachable as before; and once the SMM
// copy is gone its memory is no longer guarded.
TEST_P(SmmImagePlacement, ADxeCopyAndAnUnloadedSmmCopyAreNotGuarded) {
  auto dxe = Load(sim::ImagePlacement::PlatformMemory);
  ASSERT_TRUE(dxe);
  BootScriptPrivateData** active = ActiveRecord(*dxe);
  ASSERT_NE(active, nullptr);
  EXPECT_FALSE(platform_.smm().OverlapsSmram(reinterpret_cast<std::uint64_t>(active), sizeof *active));
  *active = nullptr;
  EXPECT_EQ(*active, nullptr);
  if (GetParam() == ImageBuild::Host) {
    auto smm = Load(sim::ImagePlacement::Smram);
    ASSERT_TRUE(smm);
    BootScriptPrivateData** guarded = ActiveRecord(*smm);
    smm.reset();
    *guarded = nullptr;  // the copy's pages are the process's again, to be handed out afresh
    EXPECT_EQ(*guarded, nullptr);
  }
}

INSTANTIATE_FOR_BOTH_IMAGES(SmmImagePlacement);

}  // namespace
}  // namespace test
