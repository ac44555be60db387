// PmTimerDelay: waits the whole count in segments of at most 2^22 ticks, across the wrap of
// the 24-bit counter, with nothing but PM timer reads and pauses.
#include <gtest/gtest.h>

#include "Diagnostics.h"
#include "support/ImageFixture.h"

namespace {


class PmTimerDelay : public test::ImageFixture {
 protected:
  void SetUp() override { BindImage(); }

  // Ticks the wait took, starting with the counter at `startTicks`.
  std::uint64_t TimedWait(std::uint32_t ticks, std::uint64_t startTicks = 0) {
    sim::Chipset& chipset = platform().chipset();
    chipset.AdvanceTime(startTicks - chipset.PmTimerTicks());
    std::uint64_t before = chipset.PmTimerTicks();
    portMark_ = chipset.PortLog().size();
    IMAGE_FUNCTION(CurrentImage(), PmTimerDelay)(ticks);
    return chipset.PmTimerTicks() - before;
  }

  std::size_t portMark_ = 0;
};

// One poll (a timer read and a pause) costs 20 ticks in the simulator; each segment may
// overshoot its target by a few polls, never by a segment.
constexpr std::uint64_t kSlackPerSegment = 64;

struct DelayCase {
  std::uint32_t ticks;
  std::uint32_t segments;
};

TEST_F(PmTimerDelay, LastsItsCountAndNoSegmentMore) {
  const DelayCase cases[] = {{0, 1}, {1, 1}, {0x3FFFFF, 1}, {0x400000, 2}, {0x400001, 2}, {0x888C7E, 3}};
  for (const auto& c : cases) {
    std::uint64_t elapsed = TimedWait(c.ticks, platform().chipset().PmTimerTicks());
    EXPECT_GT(elapsed, c.ticks) << std::hex << "ticks 0x" << c.ticks;
    EXPECT_LE(elapsed, c.ticks + c.segments * kSlackPerSegment) << std::hex << "ticks 0x" << c.ticks;
  }
}

TEST_F(PmTimerDelay, WaitsAcrossTheWrapOfTheCounter) {
  // Targets beyond 0xFFFFFF: the count wraps to small values during the wait.
  const std::uint64_t starts[] = {0xFFFFF0, 0xFFFF00, 0xC00000, 0x1FFFFF0};
  for (std::uint64_t start : starts) {
    for (std::uint32_t ticks : {0x100u, 0x3FFFFFu, 0x600000u}) {
      std::uint64_t elapsed = TimedWait(ticks, start);
      EXPECT_GT(elapsed, ticks) << std::hex << "start 0x" << start << " ticks 0x" << ticks;
      EXPECT_LE(elapsed, ticks + 2 * kSlackPerSegment) << std::hex << "start 0x" << start << " ticks 0x" << ticks;
    }
  }
}

TEST_F(PmTimerDelay, UsesOnlyThirtyTwoBitReadsOfThePmTimerPort) {
  TimedWait(0x1000);
  const auto& log = platform().chipset().PortLog();
  ASSERT_GT(log.size(), portMark_ + 1);
  for (std::size_t i = portMark_; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].write);
    EXPECT_EQ(log[i].port, 0x408);
    EXPECT_EQ(log[i].width, 4);
  }
  EXPECT_GT(platform().chipset().PauseCount(), 0u) << "the poll pauses between reads";
  EXPECT_TRUE(platform().faults().Empty());
}

}  // namespace
