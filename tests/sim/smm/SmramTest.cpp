// SMRAM's two views: the host reads and poisons SMRAM through its own mapping, so the CPU's
// view changes protection only when the CPU enters or leaves SMM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/smm/Smram.h"

namespace {

TEST(SmramViews, TheHostSeesWhatSmmWroteWithoutOpeningTheCpuView) {
  sim::Smram smram(64 * 1024);
  auto block = smram.Allocate(32);
  ASSERT_TRUE(block.has_value());
  {
    sim::SmramScope inSmm(smram);
    std::memset(reinterpret_cast<void*>(*block), 0x5A, 32);
  }
  EXPECT_EQ(smram.Switches(), 2u);
  ASSERT_FALSE(smram.IsOpen());

  auto seen = smram.HostView(*block, 32);
  ASSERT_EQ(seen.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(seen.begin(), seen.end()), std::vector<std::uint8_t>(32, 0x5A));

  const std::uint8_t message[] = {1, 2, 3};
  EXPECT_TRUE(smram.HostWrite(*block, message));
  EXPECT_EQ(smram.HostView(*block, 3)[2], 3);
  ASSERT_TRUE(smram.Free(*block));
  EXPECT_EQ(smram.HostView(*block, 1)[0], sim::kSmramFreedPoison) << "freed bytes are poisoned";
  {
    sim::SmramScope inSmm(smram);
    EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(*block + 31), sim::kSmramFreedPoison) << "one memory, two views";
  }
  EXPECT_EQ(smram.Switches(), 4u) << "reading, writing and poisoning through the host's view switch nothing";
}

// Dropping the CPU view's pages loses no byte: SMM reads what it wrote before, open or
// closed at the time, and so does the host.
TEST(SmramViews, ForgettingTheCpuPagesKeepsEveryByte) {
  for (bool openWhileForgetting : {false, true}) {
    SCOPED_TRACE(openWhileForgetting ? "forgotten while open" : "forgotten while closed");
    sim::Smram smram(64 * 1024);
    auto block = smram.Allocate(3 * 4096);
    ASSERT_TRUE(block.has_value());
    auto* bytes = reinterpret_cast<std::uint8_t*>(*block);
    {
      sim::SmramScope inSmm(smram);
      for (std::size_t i = 0; i < 3 * 4096; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
      if (openWhileForgetting) smram.ForgetCpuPages();
    }
    if (!openWhileForgetting) smram.ForgetCpuPages();
    EXPECT_FALSE(smram.IsOpen());
    EXPECT_EQ(smram.HostView(*block + 5000, 1)[0], static_cast<std::uint8_t>(5000 * 13));
    sim::SmramScope inSmm(smram);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < 3 * 4096; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(i * 13) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(SmramViews, RangesBeyondSmramGetNoHostView) {
  sim::Smram smram(64 * 1024);
  const std::uint8_t byte[] = {0};
  const struct {
    std::uint64_t address, length;
  } outside[] = {{smram.Base() - 1, 2}, {smram.End() - 1, 2}, {smram.End(), 1}, {smram.Base() + 8, ~0ull}};
  for (const auto& r : outside) {
    EXPECT_TRUE(smram.HostView(r.address, r.length).empty()) << std::hex << r.address;
    EXPECT_FALSE(smram.HostFill(r.address, 0, r.length)) << std::hex << r.address;
  }
  EXPECT_FALSE(smram.HostWrite(smram.End(), byte));
  EXPECT_EQ(smram.HostView(smram.End() - 1, 1).size(), 1u);
}

}  // namespace
