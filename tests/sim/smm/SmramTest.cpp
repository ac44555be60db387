// SMRAM's two views: the host reads and poisons SMRAM through its own mapping, so the CPU's
// view changes protection only when the CPU enters or leaves SMM.
#include <gtest/gtest.h>

#include <algorithm>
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

// SMRAM is kept for its next owner with every byte zero, wherever SMM code or the host wrote
// (filled, or written through its writable view): in a live block, in a freed one, in pool
// pages never handed out, or beyond every block.
TEST(SmramViews, TheNextOwnerFindsZeroWhereverTheLastOneWrote) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kSize = 64 * kPage;
  enum class Writer { Cpu, HostFill, HostBytes };
  struct Write {
    const char* name;
    Writer writer;
    std::uint64_t offset;  // from SMRAM's base; the blocks cover the first 8 pages
    std::uint64_t length;
  };
  const Write writes[] = {
      {"SMM code, in a live block", Writer::Cpu, 100, 3 * kPage},
      {"SMM code, in the freed block", Writer::Cpu, 5 * kPage + 9, 2 * kPage},
      {"SMM code, just past the last block", Writer::Cpu, 8 * kPage, 1},
      {"SMM code, far beyond every block", Writer::Cpu, 40 * kPage - 3, 8},
      {"the host, beyond every block", Writer::HostFill, 60 * kPage, kPage},
      {"the host's writable view, in a live block", Writer::HostBytes, 200, kPage + 5},
      {"the host's writable view, beyond every block", Writer::HostBytes, 50 * kPage - 1, 2},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    std::uint64_t base = 0;
    {
      sim::Smram smram(kSize);
      base = smram.Base();
      auto live = smram.AllocatePages(4);
      auto freed = smram.AllocatePages(4);
      ASSERT_TRUE(live && freed);
      ASSERT_TRUE(smram.Free(*freed));
      if (w.writer == Writer::Cpu) {
        sim::SmramScope inSmm(smram);
        std::memset(reinterpret_cast<void*>(base + w.offset), 0x6B, w.length);
      } else if (w.writer == Writer::HostFill) {
        ASSERT_TRUE(smram.HostFill(base + w.offset, 0x6B, w.length));
      } else {
        auto bytes = smram.HostBytes(base + w.offset, w.length);
        ASSERT_EQ(bytes.size(), w.length);
        std::fill(bytes.begin(), bytes.end(), 0x6B);
      }
    }
    sim::Smram next(kSize);
    ASSERT_EQ(next.Base(), base) << "not the kept SMRAM";
    auto seen = next.HostView(next.Base(), kSize);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), static_cast<std::ptrdiff_t>(kSize));
    sim::SmramScope inSmm(next);
    const auto* cpu = reinterpret_cast<const std::uint8_t*>(next.Base());
    EXPECT_EQ(std::count(cpu, cpu + kSize, 0), static_cast<std::ptrdiff_t>(kSize)) << "the CPU's view differs";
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
    EXPECT_TRUE(smram.HostBytes(r.address, r.length).empty()) << std::hex << r.address;
  }
  EXPECT_FALSE(smram.HostWrite(smram.End(), byte));
  EXPECT_EQ(smram.HostView(smram.End() - 1, 1).size(), 1u);
}

}  // namespace
