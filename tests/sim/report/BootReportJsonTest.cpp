// The typed report and its JSON form carry the same facts: a report read back from its JSON
// writes the same JSON again, for boots that end in each way.
#include <gtest/gtest.h>

#include "sim/report/BootReport.h"
#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

TEST(BootReportJson, ReadsBackWhatItWrote) {
  sim::BootOptions completed;
  completed.recordAfterResume = true;
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;  // PCIe configuration window disabled
  sim::BootOptions stopped;
  stopped.untilPhase = "pci-enumeration";
  sim::BootOptions unloaded;
  unloaded.imagePath = "/nonexistent/PlatformPciDxe.so";
  for (const auto& options : {completed, halted, stopped, unloaded}) {
    sim::BootSession session(options);
    session.Run();
    sim::BootReport typed = session.TypedReport();
    nlohmann::json written = typed;
    sim::BootReport readBack = written.get<sim::BootReport>();
    EXPECT_EQ(nlohmann::json(readBack).dump(1), written.dump(1));
    EXPECT_EQ(sim::RenderTextReport(readBack), sim::RenderTextReport(typed));
  }
}

TEST(BootReportJson, RefusesAReportWithoutARequiredKey) {
  sim::BootSession session(sim::BootOptions{});
  session.Run();
  nlohmann::json written = session.TypedReport();
  written["pci"].erase("rom_requests");
  EXPECT_THROW(written.get<sim::BootReport>(), nlohmann::json::exception);
}

TEST(BootReportJson, StoppedBootSaysWhereItStopped) {
  sim::BootOptions options;
  options.untilPhase = "end-of-dxe";
  sim::BootSession session(options);
  session.Run();
  sim::BootReport report = session.TypedReport();
  ASSERT_TRUE(report.stoppedAfter.has_value());
  EXPECT_EQ(*report.stoppedAfter, "end-of-dxe");
  EXPECT_EQ(report.lifecycle.back().phase, "end-of-dxe");
  EXPECT_NE(sim::RenderTextReport(report).find("stopped after end-of-dxe as asked"), std::string::npos);
}

}  // namespace
