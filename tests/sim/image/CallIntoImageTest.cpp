// A call into a PE image that ends abnormally deep inside the platform: the image's entry
// point raises the TPL and signals an event whose notify function (the image's own code)
// faults, leaves the image, hangs or hands the platform a bad pointer. The notify's guard
// ends it, the entry point's call ends after it, the fault is recorded once, and the TPL and
// SMM depth are what they were before the start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ImageFixture.h"
#include "sim/Platform.h"
#include "sim/image/CallIntoImage.h"
#include "sim/image/NativeExecution.h"
#include "sim/image/PeImage.h"
#include "support/MachineCode.h"
#include "support/PeBuilder.h"

namespace {

using test::Bytes;
using test::Code;
using test::Imm32;
using test::MovRax;
using sim::PeBuilder;


// The entry point: RaiseTPL(TPL_CALLBACK); CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify,
// gBS, &event); SignalEvent(event); returns EFI_SUCCESS. The notify function follows it and
// gets the boot services table as its context (RDX).
Bytes EntryThatSignalsItsOwnNotify(const Bytes& notify) {
  const Bytes head = Code({{0x53, 0x48, 0x83, 0xEC, 0x30},                // push rbx; sub rsp, 0x30
                           {0x48, 0x8B, 0x5A, 0x60},                      // mov rbx, [rdx + BootServices]
                           {0xB9}, Imm32(8), {0xFF, 0x53, 0x18},          // RaiseTPL(TPL_CALLBACK)
                           {0xB9}, Imm32(0x200), {0xBA}, Imm32(16)});     // EVT_NOTIFY_SIGNAL, TPL_NOTIFY
  const Bytes tail = Code({{0x49, 0x89, 0xD9},                            // mov r9, rbx
                           {0x48, 0x8D, 0x44, 0x24, 0x28, 0x48, 0x89, 0x44, 0x24, 0x20},  // arg 5: &event
                           {0xFF, 0x53, 0x50},                            // CreateEvent
                           {0x48, 0x8B, 0x4C, 0x24, 0x28, 0xFF, 0x53, 0x68},  // SignalEvent(event)
                           {0x48, 0x83, 0xC4, 0x30, 0x5B, 0x31, 0xC0, 0xC3}});  // add rsp; pop rbx; ret 0
  const auto disp = static_cast<std::uint32_t>(tail.size());  // the notify follows the tail
  return Code({head, {0x4C, 0x8D, 0x05}, Imm32(disp), tail, notify});  // lea r8, [rip + notify]
}

struct EndCase {
  const char* name;
  Bytes notify;
  const char* kind;
  const char* detail;  // a fragment of the fault's detail
};

const EndCase kEndCases[] = {
    {"IllegalInstruction", {0x0F, 0x0B}, "native-instruction", "test.efi +0x"},
    {"JumpOutOfTheImage", Code({MovRax(0x10), {0xFF, 0xE0}}), "native-access", "execution left the image"},
    {"ReturnToGarbage", {0x48, 0xC7, 0x04, 0x24, 0x20, 0x00, 0x00, 0x00, 0xC3}, "native-access",
     "execution left the image"},
    // AllocatePool(EfiBootServicesData, 16, <non-canonical>) through the context's gBS.
    {"BadPointerHandedToThePlatform",
     Code({{0x48, 0x83, 0xEC, 0x28, 0x48, 0x89, 0xD0}, {0xB9}, Imm32(4), {0xBA}, Imm32(16),
           {0x49, 0xB8}, {0, 0, 0, 0, 0, 0, 0, 0x80}, {0xFF, 0x50, 0x40, 0x48, 0x83, 0xC4, 0x28, 0xC3}}),
     "native-access", "while serving the image"},
    {"PollsAPortForever", {0xE4, 0x61, 0xEB, 0xFC}, "hang", "trapped accesses"},
    {"SpinsWithoutTrapping", {0xEB, 0xFE}, "hang", "processor time"},
};

class GuardedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NATIVE();
    saved_ = sim::CurrentImageCallBudget();
    sim::SetImageCallBudget({.traps = 1000, .cpuSeconds = 1});
  }
  void TearDown() override { sim::SetImageCallBudget(saved_); }

  sim::PeImage& Load(const Bytes& code) {
    std::string error;
    auto image = sim::PeImage::LoadBytes(platform, PeBuilder(code).Build(), "test.efi", error);
    if (!image) {
      throw test::ImageMissing("the test image does not load: " + error);
    }
    images_.push_back(std::move(image));
    return *images_.back();
  }

  sim::Platform platform{sim::DefaultBoard()};

 private:
  sim::ImageCallBudget saved_;
  std::vector<std::unique_ptr<sim::PeImage>> images_;
};

class GuardedCallEnds : public GuardedCalls, public ::testing::WithParamInterface<EndCase> {};

TEST_P(GuardedCallEnds, TheNotifyInsideABootServiceEndsTheStartWithOneFaultAndTheStateRestored) {
  const EndCase& c = GetParam();
  for (bool inSmm : {false, true}) {
    SCOPED_TRACE(inSmm ? "started in SMM" : "started in DXE");
    platform.faults().Clear();
    sim::PeImage& image = Load(EntryThatSignalsItsOwnNotify(c.notify));
    const std::size_t events = platform.events().OpenEventCount();
    if (inSmm) {
      EXPECT_THROW(image.StartInSmm(platform.smm(), true), sim::ImageFault);
    } else {
      EXPECT_THROW(image.Start(true), sim::ImageFault);
    }
    ASSERT_EQ(platform.faults().All().size(), 1u);
    EXPECT_EQ(platform.faults().All()[0].kind, c.kind);
    EXPECT_NE(platform.faults().All()[0].detail.find(c.detail), std::string::npos)
        << platform.faults().All()[0].detail;
    EXPECT_EQ(platform.events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
    EXPECT_EQ(platform.smm().Depth(), 0u);
    EXPECT_EQ(platform.events().OpenEventCount(), events + 1) << "the event the image made stays open";
    EXPECT_FALSE(sim::image_call::Active());
  }
  // The images run again: a fresh call returns normally.
  EXPECT_EQ(Load(Code({{0xB8}, Imm32(0x1234), {0xC3}})).Start(true), 0x1234u);
  EXPECT_EQ(platform.faults().All().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, GuardedCallEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuardedCalls, ANotifyThatReturnsLetsTheEntryPointFinish) {
  sim::PeImage& image = Load(EntryThatSignalsItsOwnNotify({0xC3}));
  EXPECT_EQ(image.Start(true), EFI_SUCCESS);
  EXPECT_TRUE(platform.faults().Empty());
  EXPECT_EQ(platform.events().CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK)) << "the image left it raised";
}

// Spends processor time on this thread outside any image call.
void BurnProcessorTime(double seconds) {
  timespec start{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 >= seconds) return;
  }
}

// Runs `body` in a forked child under an alarm, so a watchdog that misses a spin fails the
// test instead of hanging it; the child's exit status is the result.
template <class F>
int InChild(F&& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One watchdog timer serves every call: a spin is still caught after many quick calls, after
// processor time spent outside any call (its ticks found no call and stopped it), and in a
// forked child, which inherits no timer. Exit 14 + 128: the alarm, the spin was missed.
TEST_F(GuardedCalls, TheWatchdogCatchesASpinAfterQuickCallsIdleTimeAndAFork) {
  sim::PeImage& quick = Load(Code({{0xB8}, Imm32(7), {0xC3}}));
  sim::PeImage& spin = Load({0xEB, 0xFE});
  auto spinEndsInAHang = [&] {
    platform.faults().Clear();
    try {
      (void)spin.Start(true);
    } catch (const sim::ImageFault&) {
      return platform.faults().All().size() == 1 && platform.faults().All()[0].kind == "hang";
    }
    return false;
  };
  EXPECT_EQ(InChild([&] {
              for (int i = 0; i < 1000; ++i) {
                if (quick.Start(true) != 7u) return 1;
              }
              BurnProcessorTime(0.6);
              if (!spinEndsInAHang()) return 2;
              return InChild([&] { return spinEndsInAHang() ? 0 : 3; });
            }),
            0);
}

// The watchdog timer outlives the platforms whose images it watched: the next platform's
// first image reuses it, disarmed in between (a tick while no handler is installed would end
// the process), and a call on another thread gets a timer counting that thread's time.
// Each case runs a quick call on a platform of its own that is gone before the spin.
TEST_F(GuardedCalls, TheWatchdogCatchesASpinOnTheNextPlatformAndOnAnotherThread) {
  auto spinEndsInAHang = [] {
    sim::Platform next{sim::DefaultBoard()};
    std::string error;
    auto spin = sim::PeImage::LoadBytes(next, PeBuilder({0xEB, 0xFE}).Build(), "spin.efi", error);
    if (!spin) return false;
    try {
      (void)spin->Start(true);
    } catch (const sim::ImageFault&) {
      return next.faults().All().size() == 1 && next.faults().All()[0].kind == "hang";
    }
    return false;
  };
  struct Case {
    const char* name;
    bool idleBetween;    // processor time spent with no image registered
    bool otherThread;    // the spin runs on a thread of its own
  };
  const Case cases[] = {
      {"next platform", false, false},
      {"next platform after idle time", true, false},
      {"next platform on another thread", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InChild([&] {
                {
                  sim::Platform first{sim::DefaultBoard()};
                  std::string error;
                  auto quick = sim::PeImage::LoadBytes(first, PeBuilder(Code({{0xB8}, Imm32(7), {0xC3}})).Build(),
                                                       "quick.efi", error);
                  if (!quick || quick->Start(true) != 7u) return 1;
                }
                if (c.idleBetween) BurnProcessorTime(0.6);
                if (!c.otherThread) return spinEndsInAHang() ? 0 : 2;
                bool caught = false;
                std::thread([&] { caught = spinEndsInAHang(); }).join();
                return caught ? 0 : 3;
              }),
              0);
  }
}

}  // namespace
