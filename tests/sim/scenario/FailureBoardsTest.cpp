// Boards that leave platform components out: each image takes its failure path the same way.
#include <gtest/gtest.h>

#include "support/BothImagesFixture.h"
#include "sim/scenario/BootSession.h"

namespace {

class FailureBoards : public test::BothImages {};

struct FailureCase {
  const char* omitted;
  sim::BootOutcome outcome;
  const char* entryStatus;  // nullptr: the loader did not start the image
  const char* reason;       // a fragment of the first outcome reason, or nullptr
};

TEST_P(FailureBoards, EveryOmittedComponentEndsTheSameWayWithBothImages) {
  const FailureCase cases[] = {
      {"root_bridge_io", sim::BootOutcome::Failed, "0x800000000000000E",  // the lookup's EFI_NOT_FOUND
       "returned EFI_NOT_FOUND (0x800000000000000E) while no EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL is installed"},
      {"token_pcd", sim::BootOutcome::Failed, nullptr, "the loader did not start the image: the image needs TokenPcd"},
      {"pi_pcd", sim::BootOutcome::Failed, nullptr, "the loader did not start the image: the image needs EFI_PCD_PROTOCOL"},
      {"pci_io", sim::BootOutcome::Completed, "0x0", "no option ROM: no EFI_PCI_IO_PROTOCOL is installed"},
      {"smm_communication", sim::BootOutcome::Halted, "0x0", "halted on checkpoint 0xA0840"},
      {"debug_output", sim::BootOutcome::Completed, "0x0", nullptr},
      {"firmware_volumes", sim::BootOutcome::Completed, "0x0", nullptr},
      {"smm_comm_region_table", sim::BootOutcome::Completed, "0x0", nullptr},  // vault messages go in the stack frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.omitted);
    sim::BootOptions options;
    options.board.omit.insert(c.omitted);
    auto report = BootAndCompare(options, c.outcome);
    if (c.entryStatus == nullptr) {
      EXPECT_TRUE(report["entry_status"].is_null());
      // One line per copy of the image, no entry status for either, and the fault once.
      std::string events;
      for (const auto& phase : report["lifecycle"]) events += phase["events"].dump();
      EXPECT_EQ(events.find("_ModuleEntryPoint"), std::string::npos) << events;
      EXPECT_NE(events.find("the SMM copy of the image not started"), std::string::npos) << events;
      ASSERT_EQ(report["faults"].size(), 1u) << report["faults"].dump(2);
      EXPECT_EQ(report["faults"][0]["times"], 2);
    } else {
      EXPECT_EQ(report["entry_status"], c.entryStatus);
    }
    if (c.reason == nullptr) {
      EXPECT_TRUE(report["outcome_reasons"].empty()) << report["outcome_reasons"].dump(2);
    } else {
      ASSERT_FALSE(report["outcome_reasons"].empty());
      EXPECT_NE(report["outcome_reasons"][0].get<std::string>().find(c.reason), std::string::npos)
          << report["outcome_reasons"].dump(2);
    }
  }
}

INSTANTIATE_FOR_BOTH_IMAGES(FailureBoards);

}  // namespace
