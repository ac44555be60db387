// The shipped PE32+ image and the host image boot the same: on the default board, on boards
// whose checkpoints halt the boot, and with a debugger that acknowledges the checkpoint.
#include <gtest/gtest.h>

#include "support/BothImagesFixture.h"

namespace {

class BothImagesBoot : public test::BothImages {};

sim::BootOptions HaltingBoard(bool debugger) {
  sim::BootOptions options;
  options.board.msrs[0xC0010058] &= ~std::uint64_t{1};  // AmdS3SaveInit stops on 0xA0876
  options.board.debuggerAttached = debugger;
  return options;
}

TEST_P(BothImagesBoot, DefaultBoardGivesTheSameReport) {
  auto report = BootAndCompare({}, sim::BootOutcome::Completed);
  EXPECT_TRUE(report["faults"].empty()) << report["faults"].dump(2);
  EXPECT_FALSE(report["subsystem_ids"].empty());
}

TEST_P(BothImagesBoot, HaltedBootShowsTheSameCodeAndDisplayCycle) {
  auto report = BootAndCompare(HaltingBoard(false), sim::BootOutcome::Halted);
  ASSERT_TRUE(report.contains("halt"));
  EXPECT_EQ(report["halt"]["code"], "0xA0876");
  EXPECT_EQ(report["halt"]["cycle"].size(), 12u);
  EXPECT_EQ(report["halt"]["cycle"][5], "0xA0876");
}

// The halt comes from an event notification the platform dispatches, not from the entry point.
TEST_P(BothImagesBoot, HaltInAReadyToBootNotificationEndsTheBootThere) {
  sim::BootOptions options;
  options.board.omit.insert("amd_s3_comm_buffer");
  auto report = BootAndCompare(options, sim::BootOutcome::Halted);
  ASSERT_TRUE(report.contains("halt"));
  EXPECT_EQ(report["halt"]["code"], "0xA0826");
  EXPECT_EQ(report["lifecycle"].back()["phase"], "ready-to-boot");
}

TEST_P(BothImagesBoot, CheckpointAcknowledgedByADebuggerGoesOnTheSame) {
  auto report = BootAndCompare(HaltingBoard(true), sim::BootOutcome::Completed);
  EXPECT_FALSE(report.contains("halt"));
  ASSERT_FALSE(report["post_codes"].empty());
  EXPECT_EQ(report["post_codes"][0], "0xA0876");
}

INSTANTIATE_FOR_BOTH_IMAGES(BothImagesBoot);

}  // namespace
