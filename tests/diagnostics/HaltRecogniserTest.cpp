// The halted-boot recogniser on a bare chipset: only the marker, the code, an unanswered
// probe and a full display cycle end the boot.
#include <gtest/gtest.h>

#include "sim/ActivePlatform.h"
#include "sim/diagnostics/HaltRecogniser.h"

namespace {

class HaltRecogniserTest : public testing::Test {
 protected:
  HaltRecogniserTest() : chipset_(board_, faults_), seam_(chipset_.Seam()) {}

  void Marker() { seam_->IoWrite(0xE0, 2, 0xDEAD); }
  void Post(std::uint32_t value) { seam_->IoWrite(0x80, 4, value); }
  void Probe(std::uint32_t code) { seam_->CpuidDebuggerProbe(0xBACCD00B, 2, code); }
  // Writes the cycle values; returns how many were written before the boot ended.
  std::size_t Cycle(std::size_t values) {
    for (std::size_t i = 0; i < values; ++i) {
      try {
        Post(0x1000 + static_cast<std::uint32_t>(i));
      } catch (const sim::BootHalted&) {
        return i;
      }
    }
    return values;
  }

  sim::Board board_;
  sim::FaultLog faults_;
  sim::Chipset chipset_;
  sim::ActivePlatformScope active_{{.faults = &faults_, .chipset = &chipset_}};
  X86_ACCESS_SEAM* seam_;
};

TEST_F(HaltRecogniserTest, EndsTheBootAfterTheConfiguredRounds) {
  for (unsigned rounds : {1u, 2u, 3u}) {
    sim::HaltRecogniser recogniser(chipset_, rounds);
    Marker();
    Post(0xA0876);
    Probe(0xA0876);
    EXPECT_EQ(Cycle(100), rounds * 6) << "rounds " << rounds;
    ASSERT_TRUE(recogniser.Halted().has_value());
    EXPECT_EQ(recogniser.Halted()->code, 0xA0876u);
    EXPECT_EQ(recogniser.Halted()->cycle.size(), rounds * 6);
    EXPECT_EQ(recogniser.Halted()->cycle.front().value, 0x1000u);
  }
}

TEST_F(HaltRecogniserTest, LetsTheBootGoOnWhenNoHaltIsShown) {
  sim::HaltRecogniser recogniser(chipset_);
  // Plain POST codes, no marker.
  EXPECT_EQ(Cycle(20), 20u);
  // A debugger acknowledged the probe.
  chipset_.SetDebuggerAttached(true);
  Marker();
  Post(0xA0706);
  Probe(0xA0706);
  EXPECT_EQ(Cycle(20), 20u);
  // A marker with the wrong value or width.
  chipset_.SetDebuggerAttached(false);
  seam_->IoWrite(0xE0, 2, 0xBEEF);
  Post(0xA0706);
  Probe(0xA0706);
  EXPECT_EQ(Cycle(20), 20u);
  seam_->IoWrite(0xE0, 4, 0xDEAD);
  Post(0xA0706);
  Probe(0xA0706);
  EXPECT_EQ(Cycle(20), 20u);
  // The code was never probed.
  Marker();
  Post(0xA0706);
  EXPECT_EQ(Cycle(20), 20u);
  EXPECT_FALSE(recogniser.Halted().has_value());
}

TEST_F(HaltRecogniserTest, ANewMarkerStartsAFreshSighting) {
  sim::HaltRecogniser recogniser(chipset_, 1);
  Marker();
  Post(0x11);
  Probe(0x11);
  EXPECT_EQ(Cycle(3), 3u);
  Marker();
  Post(0x22);
  Probe(0x22);
  EXPECT_EQ(Cycle(10), 6u);
  ASSERT_TRUE(recogniser.Halted().has_value());
  EXPECT_EQ(recogniser.Halted()->code, 0x22u);
}

}  // namespace
