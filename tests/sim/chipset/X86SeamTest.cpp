// The x86 seam as the host image calls it: ports with the POST-code port and the PM timer,
// MMIO, MSRs, the CPUID debugger probe and pause.
#include <gtest/gtest.h>

#include <memory>

#include "ChipsetTestBoard.h"
#include "sim/ActivePlatform.h"
#include "sim/chipset/Chipset.h"

namespace {

// Each test gets a fresh chipset over the test board, made active through a platform scope, and
// the seam pointer that host code would use. The tests act through the seam and then check the
// result on the chipset's own counters and logs. Both share one fault log, so a test can also show
// that an access raised no fault.
class X86Seam : public ::testing::Test {
 protected:
  X86Seam() {
    board.mmio = {{0xFED8174C, 0x00810000}, {0xFED8157C, 0x00150000}};
    board.msrs = {{0xC0010058, 0xE0000021}};
    // The board gets its registers before the chipset is made from it. A test that wants another
    // MMIO value later goes through SetMmio on the chipset.
    chipset = std::make_unique<sim::Chipset>(board, faults);
    active = std::make_unique<sim::ActivePlatformScope>(sim::ActiveParts{.faults = &faults, .chipset = chipset.get()});
    seam = chipset->Seam();
  }

  // The order of these members matters, since they are destroyed from the bottom up: the active
  // scope ends first, then the chipset goes, and the fault log and board it was built with go
  // last.
  sim::Board board = test::ChipsetTestBoard();
  sim::FaultLog faults;
  std::unique_ptr<sim::Chipset> chipset;
  std::unique_ptr<sim::ActivePlatformScope> active;
  X86_ACCESS_SEAM* seam = nullptr;
};

TEST_F(X86Seam, PmTimerCountsSimulatedTimeOnReadsAndPauses) {
  const auto step = sim::Chipset::kTicksPerTimerRead;
  // A read returns the count as it stood and only then moves time on by one step. So the first
  // read gives 0, the second gives one step, and PmTimerTicks() after n reads is one step ahead of
  // the last value read.
  EXPECT_EQ(seam->IoRead(0x408, 4), 0u);
  EXPECT_EQ(seam->IoRead(0x408, 4), step);
  seam->Pause();
  seam->Pause();
  EXPECT_EQ(seam->IoRead(0x408, 4), 2 * step + 2 * sim::Chipset::kTicksPerPause);
  chipset->AdvanceTime(1000);
  EXPECT_EQ(seam->IoRead(0x408, 4), 3 * step + 2 * sim::Chipset::kTicksPerPause + 1000);
  EXPECT_EQ(chipset->PmTimerTicks(), 4 * step + 2 * sim::Chipset::kTicksPerPause + 1000);
  EXPECT_EQ(chipset->PauseCount(), 2u);
  // Other ports do not move time.
  (void)seam->IoRead(0x80, 1);
  seam->IoWrite(0x80, 4, 1);
  EXPECT_EQ(chipset->PmTimerTicks(), 4 * step + 2 * sim::Chipset::kTicksPerPause + 1000);
}

TEST_F(X86Seam, PmTimerIsA24BitCounterThatWraps) {
  chipset->AdvanceTime(0xFFFFFF - 5);
  EXPECT_EQ(seam->IoRead(0x408, 4), 0xFFFFFAu);
  // The count wraps to 4; bits 31..24 stay clear although time runs on.
  EXPECT_EQ(seam->IoRead(0x408, 4), (0xFFFFFAu + sim::Chipset::kTicksPerTimerRead) & 0xFFFFFF);
  // PmTimerTicks() is the full count, not cut to 24 bits, so it goes past 0xFFFFFF where the port
  // wraps.
  EXPECT_EQ(chipset->PmTimerTicks(), 0xFFFFFFu - 5 + 2 * sim::Chipset::kTicksPerTimerRead);
  chipset->AdvanceTime(0x3000000);
  auto value = seam->IoRead(0x408, 4);
  // The read has already added its own step by now, so that step is taken off to get the count the
  // port showed.
  EXPECT_EQ(value, static_cast<std::uint32_t>(chipset->PmTimerTicks() - sim::Chipset::kTicksPerTimerRead) & 0xFFFFFF);
  // Narrow reads return the bytes of the register they decode.
  chipset->AdvanceTime(0x123456 - (chipset->PmTimerTicks() & 0xFFFFFF) + 0x1000000);
  EXPECT_EQ(seam->IoRead(0x409, 1), 0x34u);
  // The second byte of this read is bits 31..24 of the register, so the mask leaves only byte 2,
  // the 0x12 of 0x123456.
  EXPECT_EQ(seam->IoRead(0x40A, 2) & 0xFF, 0x12u);
}

TEST_F(X86Seam, APmTimerBusyWaitOfTwoAndAHalfSecondsTakesUnderAMillionReads) {
  // The wait loop of a driver: 24-bit start, 32-bit target, poll until bit 23 of the difference.
  constexpr std::uint32_t kTicks = 0x888C7E;
  chipset->AdvanceTime(0xFFF000);  // the wait crosses the wrap of the count
  const auto start = chipset->PmTimerTicks();
  std::uint32_t remaining = kTicks;
  // The wait is cut into pieces of at most 0x400000 ticks, so that bit 23 of the difference is
  // still clear when a piece begins. 0x888C7E >> 22 is 2, which gives three pieces: 0x088C7E,
  // 0x400000 and 0x400000, together 0x888C7E.
  for (std::uint32_t segment = 0; segment <= (kTicks >> 22); ++segment) {
    std::uint32_t length = segment == 0 ? (kTicks & 0x3FFFFF) : 0x400000;
    std::uint32_t target = (seam->IoRead(0x408, 4) & 0xFFFFFF) + length;
    // Bit 23 becomes set once the count has passed the target and the difference goes negative; at
    // equality it is still clear. The wrap does no harm: from 0xFFF000 the first target is
    // 0x1087C7E, and a count of 0 leaves 0x087C7E in the low 24 bits, still waiting.
    while (((target - seam->IoRead(0x408, 4)) & 0x800000) == 0) {
      seam->Pause();
    }
    remaining -= length;
  }
  ASSERT_EQ(remaining, 0u);
  const auto elapsed = chipset->PmTimerTicks() - start;
  EXPECT_GE(elapsed, kTicks);
  // Each of the three pieces may overshoot by its last poll and pause, which is what the 100 ticks
  // allow for.
  EXPECT_LT(elapsed, kTicks + 100);
  std::size_t reads = 0;
  for (const auto& access : chipset->PortLog()) {
    reads += !access.write && access.port == 0x408;
  }
  EXPECT_LT(reads, 1000000u);
}

TEST_F(X86Seam, PortsAreLoggedPostCodesCollectedAndUnknownPortsReadAllOnes) {
  // A copy of the access, with the length the port log had at the moment the observer ran.
  struct Seen {
    std::size_t logSize;
    sim::PortAccess access;
  };
  std::vector<Seen> seen;
  // The observer gets its state through a raw pointer, so this object has to live as long as ports
  // are written.
  struct Context {
    std::vector<Seen>* seen;
    sim::Chipset* chipset;
  } context{&seen, chipset.get()};
  chipset->SetPortWriteObserver(
      [](void* raw, const sim::PortAccess& access) {
        auto* c = static_cast<Context*>(raw);
        c->seen->push_back({c->chipset->PortLog().size(), access});
      },
      &context);
  seam->IoWrite(0xE0, 2, 0xDEAD);
  seam->IoWrite(0x80, 4, 0x000A0706);
  // PostCodes() must therefore hold 0xFF for this write, and the log the same cut value.
  seam->IoWrite(0x80, 1, 0x1FF);  // an 8-bit write carries only its low byte
  EXPECT_EQ(seam->IoRead(0x70, 1), 0xFFu);
  EXPECT_EQ(seam->IoRead(0xCF8, 2), 0xFFFFu);
  // Port 0x80 does not give back the code written to it; like an unknown port it reads as ones in
  // the width asked for.
  EXPECT_EQ(seam->IoRead(0x80, 4), 0xFFFFFFFFu);
  // The timer's four bytes end at 0x40B, so this address is just past it.
  EXPECT_EQ(seam->IoRead(0x40C, 4), 0xFFFFFFFFu);
  // Straddling the end of the timer: its last byte, then nothing.
  EXPECT_EQ(seam->IoRead(0x40B, 2), 0xFF00u);

  EXPECT_EQ(chipset->PostCodes(), (std::vector<std::uint32_t>{0x000A0706, 0xFF}));
  const auto& log = chipset->PortLog();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].port, 0xE0);
  EXPECT_EQ(log[0].width, 2);
  EXPECT_EQ(log[0].value, 0xDEADu);
  EXPECT_EQ(log[2].value, 0xFFu);
  EXPECT_FALSE(log[4].write);
  EXPECT_EQ(log[4].port, 0xCF8);
  EXPECT_EQ(log[4].value, 0xFFFFu);
  // The observer sees each write once, already logged, and no reads.
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The three writes came before any read, so write i is also log entry i, and the log held i +
    // 1 entries when the observer saw it.
    EXPECT_EQ(seen[i].logSize, i + 1);
    EXPECT_EQ(seen[i].access.port, log[i].port);
    EXPECT_EQ(seen[i].access.value, log[i].value);
  }
  EXPECT_TRUE(faults.Empty());
}

TEST_F(X86Seam, PortAccessOfAnImpossibleWidthIsAFault) {
  // A bad width gives all 32 bits set and leaves time alone, even on the timer's port. The bad
  // write is dropped before it can become a POST code. Each of the two adds one fault.
  EXPECT_EQ(seam->IoRead(0x408, 3), 0xFFFFFFFFu);
  seam->IoWrite(0x80, 8, 1);
  EXPECT_TRUE(chipset->PostCodes().empty());
  ASSERT_EQ(faults.All().size(), 2u);
  EXPECT_EQ(faults.All()[0].kind, "invalid-io-width");
  EXPECT_EQ(chipset->PmTimerTicks(), 0u);
}

TEST_F(X86Seam, MmioReadsComeFromTheBoardAndAreCounted) {
  EXPECT_EQ(seam->MmioRead32(0xFED8174C), 0x00810000u);
  EXPECT_EQ(seam->MmioRead32(0xFED8157C), 0x00150000u);
  // An address the board does not list reads as all ones, yet it is counted and logged like the
  // others.
  EXPECT_EQ(seam->MmioRead32(0xFED81500), 0xFFFFFFFFu);
  chipset->SetMmio(0xFED8174C, 0x00010000);
  EXPECT_EQ(seam->MmioRead32(0xFED8174C), 0x00010000u);
  EXPECT_EQ(chipset->MmioReadCount(), 4u);
  EXPECT_EQ(chipset->MmioReads(), (std::vector<std::uint64_t>{0xFED8174C, 0xFED8157C, 0xFED81500, 0xFED8174C}));
}

TEST_F(X86Seam, AnUnknownMsrIsAGeneralProtectionFault) {
  EXPECT_EQ(seam->ReadMsr(0xC0010058), 0xE0000021u);
  EXPECT_TRUE(faults.Empty());
  // The unknown MSR gives 0 along with the fault, and the attempt still shows up in MsrReads().
  EXPECT_EQ(seam->ReadMsr(0xC0011020), 0u);
  ASSERT_EQ(faults.All().size(), 1u);
  EXPECT_EQ(faults.All()[0].kind, "unknown-msr");
  EXPECT_EQ(chipset->MsrReads(), (std::vector<std::uint32_t>{0xC0010058, 0xC0011020}));
}

TEST_F(X86Seam, OnlyAnAttachedDebuggerAcknowledgesItsProbe) {
  EXPECT_EQ(seam->CpuidDebuggerProbe(0xBACCD00B, 2, 0xA0706), 0);
  chipset->SetDebuggerAttached(true);
  EXPECT_NE(seam->CpuidDebuggerProbe(0xBACCD00B, 2, 0xA0711), 0);
  // Any other leaf is an ordinary CPUID that leaves SI alone.
  EXPECT_EQ(seam->CpuidDebuggerProbe(0xBACCD00B, 0, 0xA0711), 0);
  EXPECT_EQ(seam->CpuidDebuggerProbe(0, 2, 0xA0711), 0);
  const auto& probes = chipset->CpuidProbes();
  // Probes are recorded whether or not they were answered.
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0].ecx, 0xA0706u);
  EXPECT_EQ(probes[0].si, 0);
  EXPECT_EQ(probes[1].ecx, 0xA0711u);
  EXPECT_NE(probes[1].si, 0);
}

TEST(X86SeamOwner, TheSeamReachesTheActiveChipsetAndFallsBackWhenItsScopeEnds) {
  sim::Board first = test::ChipsetTestBoard();
  first.mmio[0x1000] = 1;
  sim::Board second = first;
  second.mmio[0x1000] = 2;
  sim::FaultLog faults;
  sim::Chipset outer(first, faults);
  sim::ActivePlatformScope outerScope({.chipset = &outer});
  X86_ACCESS_SEAM* seam = outer.Seam();
  EXPECT_EQ(seam->MmioRead32(0x1000), 1u);
  {
    // The chipset is declared before its scope, so the scope ends first and no longer points to it
    // when it is destroyed.
    sim::Chipset inner(second, faults);
    sim::ActivePlatformScope innerScope({.chipset = &inner});
    EXPECT_EQ(inner.Seam()->MmioRead32(0x1000), 2u);
    // This seam came from the outer chipset but reads the inner board: the active scope decides
    // who answers, not the chipset that handed out the pointer.
    EXPECT_EQ(seam->MmioRead32(0x1000), 2u);
  }
  EXPECT_EQ(seam->MmioRead32(0x1000), 1u);
  // Only the reads before and after the inner scope reached the outer chipset; the one in between
  // was served by the inner one.
  EXPECT_EQ(outer.MmioReadCount(), 2u);
}

}  // namespace
