// Image entry: the service tables are captured before anything else runs.
#include <gtest/gtest.h>

#include "support/ImageFixture.h"

namespace {

// Starts the image through its entry point and compares its three service globals with the
// simulated system table, then loads a further copy to show that its globals are separate storage.
class ImageChain : public test::ImageFixture {};

TEST_F(ImageChain, CapturesTheServiceTablesOfTheSystemTableHandedToTheEntryPoint) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  auto* st = platform().SystemTable();
  EXPECT_EQ(IMAGE_GLOBAL(image(), mSystemTable), st);
  EXPECT_EQ(IMAGE_GLOBAL(image(), mBootServices), st->BootServices);
  EXPECT_EQ(IMAGE_GLOBAL(image(), mRuntimeServices), st->RuntimeServices);
}

TEST_F(ImageChain, EveryLoadStartsWithItsGlobalsZero) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  // This copy is loaded but not started, so null is its initial state.
  auto& second = LoadImage();
  EXPECT_EQ(*second.Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"), nullptr);
  EXPECT_NE(second.Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"), image(0).Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"));
}

}  // namespace
