// LogMessage: every message reaches the print service that is installed when it is logged,
// with its level and its arguments in the UEFI variable-argument convention.
#include <gtest/gtest.h>

#include "Protocol/DebugOutput.h"
#include "Diagnostics.h"
#include "support/ImageFixture.h"

namespace {

// Logs through the image's LogMessage and reads back what the simulated print service recorded.
// The tests cover arguments passed on to the service and a service that appears only after the
// image is bound, so the function cannot rely on one found at start-up.
class LogMessage : public test::ImageFixture {
 protected:
  auto Log() { return IMAGE_FUNCTION_POINTER(CurrentImage(), LogMessage); }
  const std::vector<sim::LogEntry>& Printed() { return platform().debugOutput().Log(); }
};

TEST_F(LogMessage, PassesLevelAndEveryArgumentToThePrintService) {
  BindImage();
  Log()(0x0004000000000000ull, "size = 0x%x\n", 0x8000ull);
  // Level and format take two of the four register slots, so most of these arguments travel on the
  // stack, and the last needs its full 64 bits.
  Log()(0x40ull, "%a %d %d %d %d %d %lx|\n", "many", 1, 2, 3, 4, 5, 0x123456789ABCull);

  ASSERT_EQ(Printed().size(), 2u);
  EXPECT_EQ(Printed()[0].level, 0x0004000000000000ull);
  EXPECT_EQ(Printed()[0].text, "size = 0x8000\n");
  EXPECT_EQ(Printed()[1].level, 0x40ull);
  EXPECT_EQ(Printed()[1].text, "many 1 2 3 4 5 123456789abc|\n");
}

TEST_F(LogMessage, DropsMessagesUntilAPrintServiceIsInstalled) {
  board.omit.insert("debug_output");
  BindImage();
  Log()(1, "dropped\n");
  EXPECT_TRUE(Printed().empty());
  EXPECT_TRUE(platform().faults().Empty());

  // A null handle asks for a new one. The image stays bound throughout, so the next message must
  // find the service by itself.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gDebugOutputProtocolGuid,
                                                           platform().debugOutput().Protocol()),
            EFI_SUCCESS);
  Log()(2, "printed %d\n", 7);
  ASSERT_EQ(Printed().size(), 1u);
  EXPECT_EQ(Printed()[0].level, 2u);
  EXPECT_EQ(Printed()[0].text, "printed 7\n");
}

}  // namespace
