// Platform memory as a board sets it, and the allocations it refuses for lack of room: their
// count, the phase of the first and the largest request, apart from injected failures.
#include <gtest/gtest.h>

#include "sim/Platform.h"
#include "sim/board/BoardError.h"
#include "sim/board/BoardJson.h"
#include "sim/scenario/BootSession.h"

namespace {

TEST(PlatformMemory, TheBoardSetsTheSizeAndRefusalsAreCountedWithTheirPhase) {
  sim::Board board = sim::LoadBoardText(R"({"memory_size":"0x800000"})", "small.json");
  sim::Platform platform(board);
  EXPECT_EQ(platform.ram().Size(), 0x800000u);
  sim::MemoryServices& memory = platform.memory();
  EXPECT_EQ(memory.Refusals().count, 0u);

  // Injected failures are the tests' own, not a lack of memory.
  memory.FailNextPageAllocations(1);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.Refusals().count, 0u);

  memory.SetPhase("driver-entry");
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 0x800, &address), EFI_OUT_OF_RESOURCES);
  memory.SetPhase("pci-enumeration");
  VOID* block = nullptr;
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 0x900000, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 0x10, &block), EFI_SUCCESS);
  const auto& refusals = memory.Refusals();
  EXPECT_EQ(refusals.count, 2u);
  EXPECT_EQ(refusals.firstPhase, "driver-entry");
  EXPECT_EQ(refusals.largestBytes, 0x900000u);
}

TEST(PlatformMemory, SizesOutsideTheBoundsOrNotWholePagesAreBoardErrors) {
  for (const char* size : {"0x3FF000", "0x40000001", "0x800800", "0"}) {
    SCOPED_TRACE(size);
    std::string text = std::string(R"({"memory_size":")") + size + "\"}";
    EXPECT_THROW((void)sim::LoadBoardText(text, "bad.json"), sim::BoardError);
  }
}

// The smallest memory a board may set still carries a whole life; nothing is refused.
TEST(PlatformMemory, TheSmallestMemoryCarriesTheDefaultBoardsWholeLife) {
  sim::BootOptions options;
  options.board.memorySize = sim::kMinimumMemorySize;
  sim::BootSession session(options);
  session.Run();
  EXPECT_EQ(session.Outcome(), sim::BootOutcome::Completed) << session.Report().dump(2);
  EXPECT_EQ(session.platform().memory().Refusals().count, 0u);
}

}  // namespace
