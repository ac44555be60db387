// A whole life of the platform: boot, enumeration, lock-down, hand-over, S3 suspend and resume.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/BothImagesFixture.h"
#include "sim/scenario/BootSession.h"

namespace {

nlohmann::json Boot(sim::BootOptions options, sim::BootOutcome expected = sim::BootOutcome::Completed) {
  sim::BootSession session(std::move(options));
  session.Run();
  auto report = session.Report();
  EXPECT_EQ(session.Outcome(), expected) << report.dump(2);
  return report;
}

// Every scenario runs with the host image and the shipped PE32+ image, and the two reports agree.
class WholeLife : public test::BothImages {};

std::vector<std::string> PhasesOf(const nlohmann::json& report) {
  std::vector<std::string> phases;
  for (const auto& phase : report["lifecycle"]) {
    phases.push_back(phase["phase"]);
  }
  return phases;
}

TEST_P(WholeLife, DefaultBoardResumesWithEverySubsystemIdRestoredFromTheVault) {
  auto report = BootAndCompare({}, sim::BootOutcome::Completed);
  EXPECT_EQ(report["entry_status"], "0x0");
  EXPECT_TRUE(report["faults"].empty());
  EXPECT_EQ(PhasesOf(report), (std::vector<std::string>{"driver-entry", "smm-image-load", "pci-enumeration",
                                                        "end-of-dxe", "ready-to-boot", "exit-boot-services",
                                                        "runtime", "s3-suspend", "s3-resume"}));
  const auto& resume = report["s3_resume"];
  EXPECT_TRUE(resume["error"].is_null());
  EXPECT_TRUE(resume["mismatches"].empty());
  EXPECT_GT(resume["replayed"].get<int>(), 0);

  // Every subsystem ID register the driver wrote during boot is among the restored ones, with its value.
  ASSERT_FALSE(report["subsystem_ids"].empty());
  for (const auto& written : report["subsystem_ids"]) {
    auto match = std::find_if(resume["restored"].begin(), resume["restored"].end(), [&](const auto& r) {
      return r["bdf"] == written["bdf"] && r["offset"] == "0x4C";
    });
    ASSERT_NE(match, resume["restored"].end()) << written.dump();
    EXPECT_EQ((*match)["after_resume"], written["value"]) << written.dump();
  }
  EXPECT_TRUE(report["boot_script"]["locked"].get<bool>());
}

// Each register the driver programmed and scripted for resume is listed once, under its
// function's own IDs, with the value it holds after the resume replayed the script.
TEST(WholeLifeHostImage, SubsystemIdsNameEachScriptedRegisterOnceWithItsFunctionsIds) {
  sim::BootSession session({});
  session.Run();
  ASSERT_EQ(session.Outcome(), sim::BootOutcome::Completed);
  const sim::BootReport report = session.TypedReport();
  ASSERT_FALSE(report.subsystemIds.empty());
  const sim::Board board = sim::DefaultBoard();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& s : report.subsystemIds) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::pair{s.bdf, s.offset}), 0) << s.bdf << " +" << s.offset;
    seen.emplace_back(s.bdf, s.offset);
    auto function = std::find_if(board.pci.begin(), board.pci.end(), [&](const sim::PciFunctionConfig& f) {
      return sim::BdfText(f.bus, f.device, f.function) == s.bdf;
    });
    ASSERT_NE(function, board.pci.end()) << s.bdf;
    EXPECT_EQ(s.vendorId, fmt::format("0x{:04X}", function->vendorId)) << s.bdf;
    EXPECT_EQ(s.deviceId, fmt::format("0x{:04X}", function->deviceId)) << s.bdf;
    const auto offset = static_cast<std::uint16_t>(std::stoul(s.offset, nullptr, 16));
    EXPECT_EQ(s.value, sim::HexText(session.platform().chipset().ConfigRead(function->bus, function->device,
                                                                            function->function, offset, 4)))
        << s.bdf << " +" << s.offset;
  }
}

TEST_P(WholeLife, ScriptTableOverwrittenByTheOsIsRestoredFromTheVaultBeforeReplay) {
  sim::BootOptions options;
  options.osOverwritesScriptTable = true;
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  const auto& runtime = report["lifecycle"][6];
  ASSERT_EQ(runtime["phase"], "runtime");
  ASSERT_EQ(runtime["events"].size(), 2u) << "the table was found and overwritten: " << runtime.dump();
  EXPECT_TRUE(report["s3_resume"]["error"].is_null());
  EXPECT_TRUE(report["s3_resume"]["mismatches"].empty());
  EXPECT_EQ(report["s3_resume"]["replayed"], ::Boot({})["s3_resume"]["replayed"]);
}

// The copy of the image that runs in SMM reaches the vault through SmiManage, also at OS
// runtime after resume: no request of its leaves SMM through the DXE Communicate.
TEST_P(WholeLife, TheSmmCopyReachesTheVaultFromSmmWithoutCallingOut) {
  sim::BootOptions options;
  options.imagePath = test::ImagePath(GetParam());
  options.recordAfterResume = true;
  sim::BootSession session(options);
  session.Run();
  EXPECT_EQ(session.Outcome(), sim::BootOutcome::Completed) << session.Report().dump(2);
  sim::Platform& platform = session.platform();
  for (const auto& fault : platform.faults().All()) {
    ADD_FAILURE() << fault.kind << ": " << fault.detail;
  }
  for (const auto& call : platform.smm().CommunicateLog()) {
    EXPECT_FALSE(call.fromSmm) << "a Communicate from SMM";
  }
  const auto& requests = platform.vault().Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.fromSmm; }));
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return !r.fromSmm; }));
}

TEST_P(WholeLife, WithoutTheVaultResumeHasNothingToReplayAndSaysSo) {
  sim::BootOptions options;
  options.board.omit.insert("vault_handler");
  auto report = BootAndCompare(options, sim::BootOutcome::Failed);
  ASSERT_TRUE(report.contains("s3_resume"));
  EXPECT_FALSE(report["s3_resume"]["error"].is_null());
  EXPECT_EQ(report["s3_resume"]["replayed"], 0);
}

TEST_P(WholeLife, UntilStopsAfterTheNamedPhase) {
  sim::BootOptions options;
  options.untilPhase = "end-of-dxe";
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  EXPECT_EQ(PhasesOf(report).back(), "end-of-dxe");
  EXPECT_FALSE(report.contains("s3_resume"));
}

// Calls the SMM copy's RecordPciConfigWrite by name, which only the host image exports.
TEST(WholeLifeHostImage, SmmRecordsAgainAfterResumeOverTheBootTimeTerminator) {
  sim::BootOptions options;
  options.recordAfterResume = true;
  auto report = Boot(options);
  EXPECT_EQ(PhasesOf(report).back(), "record-after-resume");
  const auto& script = report["boot_script"];
  const auto& entries = script["entries"];
  ASSERT_FALSE(entries.empty());
  // The new entry follows the boot-time script directly and the terminator follows it.
  auto before = Boot({})["boot_script"];
  EXPECT_EQ(entries.size(), before["entries"].size() + 1);
  EXPECT_EQ(script["script_length"].get<int>(), before["script_length"].get<int>() + 23);
}

INSTANTIATE_FOR_BOTH_IMAGES(WholeLife);

}  // namespace
