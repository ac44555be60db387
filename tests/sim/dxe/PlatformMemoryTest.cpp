// Platform memory as a board sets it, and the allocations it refuses for lack of room: their
// count, the phase of the first and the largest request, apart from injected failures.
#include <gtest/gtest.h>

#include "sim/Platform.h"
#include "sim/board/BoardError.h"
#include "sim/board/BoardJson.h"
#include "sim/report/TextReport.h"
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

// A ROM larger than what is left of a small memory: the driver's read of it is refused, and the
// report says how often, from which phase and how large, in JSON and in its text.
TEST(PlatformMemory, TheReportShowsTheSizeAndTheRefusedAllocations) {
  sim::BootOptions options;
  options.board.memorySize = sim::kMinimumMemorySize;
  sim::RomImageSpec& gpu = options.board.firmwareVolumes.at(0).files.at(0).images.at(0);
  gpu.codeType = sim::RomCodeType::Efi;  // a UEFI image may be that large
  gpu.checksumOffset.reset();
  gpu.codeSize = 0x3C0000;
  sim::BootSession session(options);
  session.Run();
  const sim::BootReport report = session.TypedReport();
  ASSERT_TRUE(report.memory.has_value());
  const nlohmann::json memory = nlohmann::json(report)["memory"];
  EXPECT_EQ(memory["size"], "0x400000");
  const nlohmann::json& refused = memory["refused_allocations"];
  EXPECT_GE(refused["count"].get<std::uint64_t>(), 1u) << memory.dump();
  EXPECT_EQ(refused["first_phase"], "pci-enumeration");
  const std::uint64_t largest = std::stoull(refused["largest_bytes"].get<std::string>(), nullptr, 16);
  EXPECT_GT(largest, 0x3C0000u);
  EXPECT_LT(largest, 0x400000u);
  const std::string line = fmt::format("allocation{} refused for lack of memory, first in pci-enumeration, largest 0x{:X} bytes",
                                       refused["count"] == 1 ? "" : "s", largest);
  EXPECT_NE(sim::RenderTextReport(report).find(line), std::string::npos) << sim::RenderTextReport(report);

  // The default board refuses nothing: the section is there with a zero count and no text line.
  sim::BootSession plain(sim::BootOptions{});
  plain.Run();
  const nlohmann::json plainMemory = nlohmann::json(plain.TypedReport())["memory"];
  EXPECT_EQ(plainMemory["size"], "0x4000000");
  EXPECT_EQ(plainMemory["refused_allocations"]["count"], 0);
  EXPECT_TRUE(plainMemory["refused_allocations"]["first_phase"].is_null());
  EXPECT_EQ(sim::RenderTextReport(plain.TypedReport()).find("refused for lack of memory"), std::string::npos);
}

}  // namespace
