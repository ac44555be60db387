// Boards that leave platform components out: each image takes its failure path the same way.
#include <gtest/gtest.h>

#include "BothImagesFixture.h"
#include "sim/scenario/BootSession.h"

namespace {

class FailureBoards : public test::BothImages {};

struct FailureCase {
  const char* omitted;
  sim::BootOutcome outcome;
  std::uint64_t entryStatus;  // ~0: the entry point never ran
};

TEST_P(FailureBoards, EveryOmittedComponentEndsTheSameWayWithBothImages) {
  const FailureCase cases[] = {
      {"root_bridge_io", sim::BootOutcome::Failed, 0x800000000000000Eull},  // the lookup's EFI_NOT_FOUND
      {"token_pcd", sim::BootOutcome::Failed, ~0ull},                        // the loader refuses
      {"smm_communication", sim::BootOutcome::Halted, 0},  // the close-table hand-off halts on 0xA0840
      {"debug_output", sim::BootOutcome::Completed, 0},
      {"firmware_volumes", sim::BootOutcome::Completed, 0},
      {"smm_comm_region_table", sim::BootOutcome::Completed, 0},  // vault messages go in the stack frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.omitted);
    sim::BootOptions options;
    options.board.omit.insert(c.omitted);
    auto report = BootAndCompare(options, c.outcome);
    if (c.entryStatus == ~0ull) {
      EXPECT_NE(report["entry_status"], 0);
    } else {
      EXPECT_EQ(report["entry_status"], c.entryStatus);
    }
  }
}

INSTANTIATE_FOR_BOTH_IMAGES(FailureBoards);

}  // namespace
