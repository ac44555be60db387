// Platform memory and SMRAM of a destroyed owner are kept mapped for the next owner of the
// same size: the next one must find them exactly as a fresh mapping, every byte zero and at a
// fresh mapping's protection, whatever the last owner wrote or protected.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/dxe/PhysicalMemory.h"
#include "sim/smm/Smram.h"

namespace {

constexpr std::size_t kPage = 4096;

bool AllZero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// What the last owner of platform memory left: written pages, and pages whose protection an
// image loader or a guard changed.
struct RamUse {
  const char* name;
  int protectionLeft;  // of the second page; PROT_READ | PROT_WRITE: untouched
  bool writeLastPage;
  bool writeEveryOtherPage = false;  // written pages apart from each other, more than one scan reports at once
};

class KeptRam : public ::testing::TestWithParam<RamUse> {};

TEST_P(KeptRam, TheNextOwnerFindsEveryByteZeroAndWritable) {
  const RamUse use = GetParam();
  constexpr std::size_t kSize = 256 * kPage;
  std::uint64_t base = 0;
  {
    sim::PhysicalMemory first(kSize);
    base = first.Base();
    auto* bytes = first.Pointer(base);
    std::memset(bytes, 0xA5, 3 * kPage);
    if (use.writeLastPage) bytes[kSize - 1] = 0x5A;
    if (use.writeEveryOtherPage) {
      for (std::size_t page = 5; page < kSize / kPage; page += 2) bytes[page * kPage + page % kPage] = 0x3C;
    }
    ASSERT_EQ(mprotect(bytes + kPage, kPage, use.protectionLeft), 0);
  }
  EXPECT_GE(sim::PhysicalMemory::KeptMappings(), 1u);
  sim::PhysicalMemory next(kSize);
  EXPECT_EQ(next.Base(), base) << "the kept range is the first free slot";
  auto* bytes = next.Pointer(next.Base());
  EXPECT_TRUE(AllZero(bytes, kSize)) << "a byte of the last owner survived";
  bytes[kPage] = 1;  // the page the last owner protected is writable again
  bytes[kPage + 1] = bytes[kPage];
  EXPECT_EQ(bytes[kPage + 1], 1);
}

INSTANTIATE_TEST_SUITE_P(Uses, KeptRam,
                         ::testing::Values(RamUse{"written", PROT_READ | PROT_WRITE, true},
                                           RamUse{"guarded", PROT_NONE, false},
                                           RamUse{"image_code", PROT_READ | PROT_EXEC, true},
                                           RamUse{"scattered", PROT_READ | PROT_WRITE, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A forked child (a death test) that destroys platform memory clears its own pages, not
// those the parent's page tables show, even after the parent cleared memory of its own.
TEST(KeptRamFork, AChildClearsItsOwnPages) {
  constexpr std::size_t kSize = 48 * kPage;
  { sim::PhysicalMemory parents(kSize); }
  EXPECT_EXIT(
      {
        {
          sim::PhysicalMemory first(kSize);
          std::memset(first.Pointer(first.Base()), 0xC3, kSize);
        }
        sim::PhysicalMemory next(kSize);
        std::exit(AllZero(next.Pointer(next.Base()), kSize) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Two owners at once, gone in either order: the next owner takes the lowest slot again, as a
// fresh mapping would, and kept ranges of another size do not push a new one up.
TEST(KeptRamSlots, TheNextOwnerGetsTheSlotAFreshMappingWouldGet) {
  constexpr std::size_t kSize = 16 * kPage;
  std::uint64_t lower = 0;
  {
    auto a = std::make_unique<sim::PhysicalMemory>(kSize);
    auto b = std::make_unique<sim::PhysicalMemory>(kSize);
    lower = std::min(a->Base(), b->Base());
    b.reset();
    a.reset();
  }
  {
    sim::PhysicalMemory again(kSize);
    EXPECT_EQ(again.Base(), lower);
  }
  sim::PhysicalMemory larger(2 * kSize);
  EXPECT_LE(larger.Base(), lower) << "a kept range of another size took the slot";
  EXPECT_EQ(sim::PhysicalMemory::KeptMappings(), 0u) << "kept ranges of another size are unmapped";
  EXPECT_TRUE(AllZero(larger.Pointer(larger.Base()), 2 * kSize));
}

// How the last owner of SMRAM used it: through the host's view only, through the CPU's
// view too, or destroyed while the CPU's view was open; and whether the CPU view's pages were
// dropped after its writes, which leaves bytes in SMRAM that neither view maps. Each use has
// a size of its own, so that its first owner starts from a fresh mapping, not from the pages
// another case's owners left mapped.
struct SmramUse {
  const char* name;
  std::size_t pages;
  bool cpuWrites;
  bool leftOpen;
  bool forgetCpuPages = false;
};

class KeptSmram : public ::testing::TestWithParam<SmramUse> {};

TEST_P(KeptSmram, TheNextOwnerFindsEveryByteZeroAndTheCpuViewClosed) {
  const SmramUse use = GetParam();
  const std::size_t kSize = use.pages * kPage;
  std::uint64_t base = 0;
  {
    sim::Smram first(kSize);
    base = first.Base();
    const std::uint8_t message[] = {1, 2, 3, 4};
    ASSERT_TRUE(first.HostWrite(base + 5 * kPage + 7, message));
    ASSERT_TRUE(first.HostFill(base + kSize - 16, 0xEE, 16));
    auto block = first.Allocate(64);
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(first.Free(*block));  // poisons through the host's view
    if (use.cpuWrites) {
      sim::SmramScope inSmm(first);
      std::memset(reinterpret_cast<void*>(base + 9 * kPage), 0x77, 2 * kPage);
    }
    if (use.forgetCpuPages) first.ForgetCpuPages();
    if (use.leftOpen) first.Open();
  }
  EXPECT_GE(sim::Smram::KeptMappings(), 1u);
  sim::Smram next(kSize);
  EXPECT_EQ(next.Base(), base);
  EXPECT_FALSE(next.IsOpen());
  EXPECT_EQ(next.Switches(), 0u);
  auto seen = next.HostView(next.Base(), kSize);
  ASSERT_EQ(seen.size(), kSize);
  EXPECT_TRUE(AllZero(seen.data(), seen.size())) << "a byte of the last owner survived";
  {
    sim::SmramScope inSmm(next);
    EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(next.Base()), kSize)) << "the CPU's view differs";
  }
  // Closed again, the CPU's view stops an access from outside SMM.
  EXPECT_DEATH(
      {
        volatile std::uint8_t byte = *reinterpret_cast<volatile std::uint8_t*>(next.Base() + 9 * kPage);
        (void)byte;
      },
      sim::kSmramFaultMessage);
}

INSTANTIATE_TEST_SUITE_P(Uses, KeptSmram,
                         ::testing::Values(SmramUse{"host_view_only", 32, false, false},
                                           SmramUse{"cpu_view_written", 33, true, false},
                                           SmramUse{"destroyed_open", 34, true, true},
                                           SmramUse{"cpu_pages_dropped", 35, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
