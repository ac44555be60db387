// The text report renders every kind of boot, including the ones that end early.
#include <gtest/gtest.h>

#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

// Runs one boot for each way a boot can end and looks in the rendered text for its exit code: 0,
// 3, 1 or 2. Three of the four are meant to end badly, so only the report is judged.
TEST(TextReport, RendersCompletedHaltedFailedAndUnloadedBoots) {
  struct Case {
    const char* name;
    sim::BootOptions options;
    const char* outcomeLine;
  };
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;  // PCIe configuration window disabled
  sim::BootOptions failed;
  // The entry point's lookup of this component returns EFI_NOT_FOUND, which ends the boot as
  // failed.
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
