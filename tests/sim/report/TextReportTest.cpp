// The text report renders every kind of boot, including the ones that end early.
#include <gtest/gtest.h>

#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

TEST(TextReport, RendersCompletedHaltedFailedAndUnloadedBoots) {
  struct Case {
    const char* name;
    sim::BootOptions options;
    const char* outcomeLine;
  };
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;  // PCIe configuration window disabled
  sim::BootOptions failed;
  failed.board.omit.insert("root_bridge_io");
  sim::BootOptions unloaded;
  unloaded.imagePath = "/nonexistent/PlatformPciDxe.so";
  const Case cases[] = {
      {"completed", {}, "(exit code 0)"},
      {"halted", halted, "(exit code 3)"},
      {"failed entry", failed, "(exit code 1)"},
      {"image not loaded", unloaded, "(exit code 2)"},
  };
  for (const auto& c : cases) {
    sim::BootSession session(c.options);
    session.Run();
    std::string text = sim::RenderTextReport(session.TypedReport());
    EXPECT_NE(text.find(c.outcomeLine), std::string::npos) << c.name << "\n" << text;
  }
}

}  // namespace

namespace {

// What a board names is shown, never obeyed: control characters come out as escapes.
TEST(TextReport, BoardStringsCannotDriveTheTerminal) {
  sim::BootOptions options;
  options.board.name = "evil\x1b[2J\rboard\n";
  sim::BootSession session(options);
  session.Run();
  std::string text = sim::RenderTextReport(session.TypedReport());
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("board 'evil\\x1B[2J\\rboard\\n'"), std::string::npos) << text.substr(0, 200);
}

// Lines that repeat (every scan reads the same sections again) are shown once with a count.
TEST(TextReport, RepeatedSectionReadsAreShownOnceWithTheirCount) {
  sim::BootReport report;
  report.optionRoms.emplace();
  for (int i = 0; i < 3; ++i) {
    report.optionRoms->sectionReads.push_back({"FILE", "main", 0x800000000000000Eull, 0, std::nullopt});
  }
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("FILE from 'main': EFI_NOT_FOUND (0x800000000000000E)  x3\n"), std::string::npos) << text;
}

}  // namespace
