// HaltWithCode: the code on the POST ports; returns at once under a debugger, otherwise shows
// the display cycle until the platform ends the boot as halted.
#include <gtest/gtest.h>

#include <array>

#include "Diagnostics.h"
#include "support/ImageFixture.h"
#include "sim/diagnostics/HaltRecogniser.h"

namespace {


// Calls the image's HaltWithCode with and without a simulated debugger and checks the port writes,
// the CPUID probe and the timing it leaves in the chipset's logs. Without a debugger the function
// does not return by itself: the platform's recogniser throws BootHalted, which carries the code
// and the values shown. This interval is 8948862 ticks, which is 2.5 seconds of the 3.579545 MHz
// ACPI timer.
constexpr std::uint64_t kDisplayInterval = 0x888C7E;

class HaltWithCode : public test::ImageFixture {
 protected:
  void SetUp() override { BindImage(); }
  void Halt(std::uint32_t code) { IMAGE_FUNCTION(CurrentImage(), HaltWithCode)(code); }
};

TEST_F(HaltWithCode, UnderADebuggerWritesTwoPortsAndReturnsWithoutWaiting) {
  AttachDebugger();
  sim::Chipset& chipset = platform().chipset();
  std::uint64_t before = chipset.PmTimerTicks();
  Halt(0xA0706);

  const auto& log = chipset.PortLog();
  // Exactly two writes means that no value of the display cycle was shown.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].write && log[0].port == 0xE0 && log[0].width == 2 && log[0].value == 0xDEAD);
  EXPECT_TRUE(log[1].write && log[1].port == 0x80 && log[1].width == 4 && log[1].value == 0xA0706);
  ASSERT_EQ(chipset.CpuidProbes().size(), 1u);
  const auto& probe = chipset.CpuidProbes()[0];
  EXPECT_EQ(probe.eax, 0xBACCD00Bu);
  EXPECT_EQ(probe.ebx, 2u);
  EXPECT_EQ(probe.ecx, 0xA0706u);
  EXPECT_EQ(chipset.PmTimerTicks(), before) << "no wait";
}

TEST_F(HaltWithCode, DebuggerAttachedReportsWhatTheProbeReturned) {
  auto attached = IMAGE_FUNCTION(CurrentImage(), DebuggerAttached);
  EXPECT_EQ(attached(0x1234), 0);
  AttachDebugger();
  EXPECT_NE(attached(0x5678), 0);
  // Both calls must appear, in order, so each one probes afresh with its own code and no earlier
  // answer is reused.
  ASSERT_EQ(ProbedCodes(), (std::vector<std::uint32_t>{0x1234, 0x5678}));
}

struct CycleCase {
  std::uint32_t code;
  std::array<std::uint32_t, 6> cycle;
};

TEST_F(HaltWithCode, WithoutADebuggerShowsTheCycleEveryTwoAndAHalfSeconds) {
  // The values are 32-bit windows sliding by one byte over the repeating bytes 00 00 DE AD and the
  // code. For 0xA0706 the stream is 00 00 DE AD 00 0A 07 06, so the first window is 06 00 00 DE
  // and the last is the code itself.
  const CycleCase cases[] = {
      {0xA0706, {0x060000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD000A, 0xAD000A07, 0x000A0706}},
      {0x12345678, {0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456, 0x12345678}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    sim::Chipset& chipset = platform().chipset();
    // Both cases share one platform and its log, so the mark separates this case's POST codes from
    // the earlier ones.
    std::size_t postMark = chipset.PostCodes().size();
    try {
      Halt(c.code);
      FAIL() << "HaltWithCode returned without a debugger";
    } catch (const sim::BootHalted& halted) {
      EXPECT_EQ(halted.code, c.code);
      ASSERT_EQ(halted.cycle.size(), 12u) << "two full rounds";
      for (std::size_t i = 0; i < halted.cycle.size(); ++i) {
        EXPECT_EQ(halted.cycle[i], c.cycle[i % 6]) << "value " << i;
      }
    }
    auto posts = chipset.PostCodes();
    ASSERT_GE(posts.size(), postMark + 1);
    EXPECT_EQ(posts[postMark], c.code) << "the code itself comes first";

    const auto& sighting = platform().haltRecogniser().Halted();
    ASSERT_TRUE(sighting.has_value());
    EXPECT_LT(sighting->cycle[0].ticks - sighting->codeTicks, 100u) << "the cycle follows the probe at once";
    for (std::size_t i = 1; i < sighting->cycle.size(); ++i) {
      std::uint64_t interval = sighting->cycle[i].ticks - sighting->cycle[i - 1].ticks;
      // The wait must be longer than the nominal interval, and the 200 ticks above it leave room
      // for the port and timer accesses in between.
      EXPECT_GT(interval, kDisplayInterval) << "value " << i;
      EXPECT_LT(interval, kDisplayInterval + 200) << "value " << i;
    }
  }
}

}  // namespace
