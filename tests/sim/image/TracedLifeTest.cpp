// A whole life traced as an attack run traces it: from the lock on, every SMM call of the
// image reads each byte outside SMRAM at most once.
#include <gtest/gtest.h>

#include "sim/Platform.h"
#include "sim/image/NativeExecution.h"
#include "sim/scenario/BootSession.h"
#include "support/BothImagesFixture.h"

namespace {

class TracedLife : public test::BothImages {
 protected:
  void TearDown() override { sim::SetOsMemoryTracing(false); }
};

TEST_P(TracedLife, SmmCallsAfterTheLockReadEachByteOnce) {
  sim::BootOptions options;
  options.imagePath = PathOf(GetParam());
  options.recordAfterResume = true;  // one more SMM call of the image, after resume
  options.afterPhase = [](sim::Platform&, std::string_view phase) {
    if (phase == "end-of-dxe") sim::SetOsMemoryTracing(true);
  };
  const auto before = sim::CountOsMemoryTraces();
  sim::BootSession session(options);
  session.Run();
  sim::SetOsMemoryTracing(false);

  const auto after = sim::CountOsMemoryTraces();
  EXPECT_GE(after.calls - before.calls, 2u) << "the image's SMM calls after the lock";
  EXPECT_GT(after.accesses - before.accesses, 0u);
  for (const auto& fault : session.platform().faults().All()) {
    ADD_FAILURE() << fault.kind << ": " << fault.detail;
  }
  EXPECT_EQ(session.Outcome(), sim::BootOutcome::Completed);
}

INSTANTIATE_FOR_BOTH_IMAGES(TracedLife);

}  // namespace
