// Page and pool allocation through EFI_BOOT_SERVICES.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Exercises page and pool allocation through the boot services table, as a driver would, then
// judges the outcome from the simulator's side: the memory map, the list of live pool blocks, the
// fault list and the bytes themselves. Simulated physical addresses double as host pointers, so
// the tests cast between the two and read even freed memory directly. Refused frees must change
// nothing but the fault list. Faults add up over a test, so a comparison of the whole list counts
// every earlier refused call as well.
class MemoryServicesTest : public DxeFixture {
 protected:
  // The by-value address is both input and output: it brings the limit or wanted address in, and
  // the service writes its result over the local copy, so the caller's variable keeps its value. A
  // wrong status is recorded without stopping the test, and the address is returned either way;
  // after an expected failure it means nothing and callers drop it.
  EFI_PHYSICAL_ADDRESS Pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                             EFI_PHYSICAL_ADDRESS address, EFI_STATUS expected) {
    EFI_STATUS status = bs()->AllocatePages(type, memoryType, pages, &address);
    EXPECT_EQ(status, expected);
    return address;
  }
  // Range ends are exclusive: 2 pages at 0x1000 cover 0x1000 to 0x2FFF. EfiMaxMemoryType is no
  // real type and stands for an address in no range, so a comparison with an expected type then
  // fails.
  EFI_MEMORY_TYPE TypeAt(std::uint64_t address) {
    for (const auto& range : platform().memory().MemoryMap()) {
      if (address >= range.start && address < range.start + range.pages * EFI_PAGE_SIZE) {
        return range.type;
      }
    }
    return EfiMaxMemoryType;
  }
  // Reads through the host pointer after the free, which works because platform memory stays
  // mapped. A length of 0 gives true without reading a byte.
  bool Poisoned(std::uint64_t address, std::uint64_t length) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    for (std::uint64_t i = 0; i < length; ++i) {
      if (bytes[i] != sim::kFreedMemoryPoison) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(MemoryServicesTest, AnyPagesComeFromTheTopDownWithTheirType) {
  auto& ram = platform().ram();
  EFI_PHYSICAL_ADDRESS first = Pages(AllocateAnyPages, EfiBootServicesData, 2, 0, EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS second = Pages(AllocateAnyPages, EfiRuntimeServicesData, 3, 0, EFI_SUCCESS);
  EXPECT_EQ(first % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(ram.Contains(first, 2 * EFI_PAGE_SIZE));
  EXPECT_TRUE(ram.Contains(second, 3 * EFI_PAGE_SIZE));
  EXPECT_EQ(second + 3 * EFI_PAGE_SIZE, first);  // directly below the previous one
  EXPECT_LT(first + 2 * EFI_PAGE_SIZE, 0x80000000ull);
  EXPECT_EQ(TypeAt(first), EfiBootServicesData);
  EXPECT_EQ(TypeAt(second), EfiRuntimeServicesData);
  // Looks at the last byte of the 3 pages, so the type has to cover the whole allocation and not
  // just its first page.
  EXPECT_EQ(TypeAt(second + 3 * EFI_PAGE_SIZE - 1), EfiRuntimeServicesData);
}

TEST_F(MemoryServicesTest, MaxAddressIsTheHighestAddressTheAllocationMayContain) {
  auto& ram = platform().ram();
  // A limit in the middle of platform memory, not page aligned.
  std::uint64_t limit = ram.Base() + ram.Size() / 2 + 0x123;
  EFI_PHYSICAL_ADDRESS got = Pages(AllocateMaxAddress, EfiACPIMemoryNVS, 4, limit, EFI_SUCCESS);
  // The limit is inclusive, so it is compared with the last byte of the 4 pages and not with the
  // address after them.
  EXPECT_LE(got + 4 * EFI_PAGE_SIZE - 1, limit);
  // Adding 1 turns the inclusive limit into an exclusive end, and the mask rounds that down to a
  // page. A limit of 0x1800123 gives 0x1800124, then 0x1800000, and 4 pages less is 0x17FC000. The
  // exact match needs the memory just below the limit to be free at this point.
  EXPECT_EQ(got, ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 4 * EFI_PAGE_SIZE);  // the highest such range
  EXPECT_EQ(TypeAt(got), EfiACPIMemoryNVS);
  // The next one goes right below it.
  EFI_PHYSICAL_ADDRESS next = Pages(AllocateMaxAddress, EfiBootServicesData, 1, limit, EFI_SUCCESS);
  EXPECT_EQ(next, got - EFI_PAGE_SIZE);
  // A limit below platform memory cannot be met.
  Pages(AllocateMaxAddress, EfiBootServicesData, 1, ram.Base() - 1, EFI_OUT_OF_RESOURCES);
  // 0xFFFFFFFF (below 4 GiB) behaves as any address.
  EFI_PHYSICAL_ADDRESS below4g = Pages(AllocateMaxAddress, EfiBootServicesData, 1, 0xFFFFFFFF, EFI_SUCCESS);
  // Platform memory ends below this limit, so the page comes from near the top, above the ranges
  // taken around the middle.
  EXPECT_GT(below4g, got);
}

TEST_F(MemoryServicesTest, AllocateAddressIsExactAndRefusesTakenOrForeignRanges) {
  auto& ram = platform().ram();
  // 64 pages above the base keeps the address page aligned and leaves free pages below it, which
  // the overlap case and the last allocation need.
  std::uint64_t wanted = ram.Base() + 0x40000;
  EXPECT_EQ(Pages(AllocateAddress, EfiBootServicesCode, 2, wanted, EFI_SUCCESS), wanted);
  struct Case {
    const char* what;
    std::uint64_t address;
    UINTN pages;
  };
  // Each row fails for one reason. With pages 0 and 1 from wanted taken, "overlaps the end" asks
  // for pages 1 and 2 and "overlaps the start" for pages -1 and 0, so a partly free range must
  // still be refused. The last row begins 16 pages further on, away from the taken range, which
  // leaves its 8-byte offset as the cause.
  const Case refused[] = {
      {"same start", wanted, 1},
      {"overlaps the end", wanted + EFI_PAGE_SIZE, 2},
      {"overlaps the start", wanted - EFI_PAGE_SIZE, 2},
      {"below platform memory", ram.Base() - EFI_PAGE_SIZE, 1},
      {"runs past the end", ram.End() - EFI_PAGE_SIZE, 2},
      {"not page aligned", wanted + 0x10 * EFI_PAGE_SIZE + 8, 1},
  };
  for (const Case& c : refused) {
    EFI_PHYSICAL_ADDRESS address = c.address;
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, c.pages, &address), EFI_NOT_FOUND) << c.what;
  }
  // This page was the free half of the refused "overlaps the start" request. Getting it now shows
  // that a refusal claims no part of its range.
  EXPECT_EQ(Pages(AllocateAddress, EfiBootServicesData, 1, wanted - EFI_PAGE_SIZE, EFI_SUCCESS),
            wanted - EFI_PAGE_SIZE);
}

TEST_F(MemoryServicesTest, InvalidRequestsAreRefused) {
  struct Case {
    const char* what;
    EFI_ALLOCATE_TYPE type;
    std::uint32_t memoryType;
    UINTN pages;
  };
  const Case cases[] = {
      {"zero pages", AllocateAnyPages, EfiBootServicesData, 0},
      {"conventional memory", AllocateAnyPages, EfiConventionalMemory, 1},
      {"persistent memory", AllocateAnyPages, EfiPersistentMemory, 1},
      {"reserved type range", AllocateAnyPages, EfiMaxMemoryType, 1},
      {"unknown allocation type", MaxAllocateType, EfiBootServicesData, 1},
  };
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(bs()->AllocatePages(c.type, static_cast<EFI_MEMORY_TYPE>(c.memoryType), c.pages, &address),
              EFI_INVALID_PARAMETER)
        << c.what;
    VOID* buffer = nullptr;
    // A page count and an allocation type mean nothing to AllocatePool, so those two rows are
    // skipped. The others turn on the memory type, which the pool must refuse in the same way.
    if (c.pages != 0 && c.type != MaxAllocateType) {
      EXPECT_EQ(bs()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.memoryType), 16, &buffer), EFI_INVALID_PARAMETER)
          << c.what;
    }
  }
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // OEM memory types are allowed.
  Pages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x80000001u), 1, 0, EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, ExhaustionIsOutOfResources) {
  UINTN total = platform().ram().Size() / EFI_PAGE_SIZE;
  Pages(AllocateAnyPages, EfiBootServicesData, total, 0, EFI_OUT_OF_RESOURCES);  // tables already use some
  Pages(AllocateAnyPages, EfiBootServicesData, total + 1, 0, EFI_OUT_OF_RESOURCES);
  // Take everything that is left, in large pieces, then nothing more fits.
  for (UINTN chunk = total; chunk > 0; chunk /= 2) {
    // The chunk runs through total, total / 2 and so on down to 1, and each size is requested
    // until it is refused. The last pass asks for single pages, so not even a one-page gap is
    // left; 1 / 2 is 0 and ends the loop.
    EFI_PHYSICAL_ADDRESS address = 0;
    // The addresses are dropped on purpose: nothing is freed, because the checks after the loop
    // need memory to stay full.
    while (bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, chunk, &address) == EFI_SUCCESS) {
    }
  }
  Pages(AllocateAnyPages, EfiBootServicesData, 1, 0, EFI_OUT_OF_RESOURCES);
  VOID* buffer = nullptr;
  // Pool needs a fresh arena for a large block, and there is no room for one.
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 64, &buffer), EFI_OUT_OF_RESOURCES);
}

TEST_F(MemoryServicesTest, FreePagesNeedsExactlyAnAllocationAndPoisonsIt) {
  EFI_PHYSICAL_ADDRESS address = Pages(AllocateAnyPages, EfiBootServicesData, 3, 0, EFI_SUCCESS);
  std::memset(reinterpret_cast<void*>(address), 0x11, 3 * EFI_PAGE_SIZE);
  // Tries the first two pages of the allocation, then the last two. Neither pair has both the
  // start and the page count of an allocation, so each call is refused and leaves one fault.
  EXPECT_EQ(bs()->FreePages(address, 2), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(address + EFI_PAGE_SIZE, 2), EFI_NOT_FOUND);
  EXPECT_EQ(FaultKinds(), (std::vector<std::string>{"bad-free-pages", "bad-free-pages"}));
  EXPECT_EQ(TypeAt(address), EfiBootServicesData);

  ASSERT_EQ(bs()->FreePages(address, 3), EFI_SUCCESS);
  EXPECT_TRUE(Poisoned(address, 3 * EFI_PAGE_SIZE));
  EXPECT_EQ(TypeAt(address), EfiConventionalMemory);
  EXPECT_EQ(bs()->FreePages(address, 3), EFI_NOT_FOUND);  // twice
  // Two partial frees and the second full free make 3; the successful free adds none.
  EXPECT_EQ(platform().faults().All().size(), 3u);
  // The range can be had again.
  EXPECT_EQ(Pages(AllocateAddress, EfiLoaderData, 3, address, EFI_SUCCESS), address);
}

TEST_F(MemoryServicesTest, PoolBlocksAreUniqueAlignedTypedAndInPlatformMemory) {
  // Nothing is freed in the loops, so each returned pointer has to be new, the four for size 0
  // included.
  std::set<VOID*> seen;
  // The repeated 0 checks that empty requests get blocks of their own. 7, 8 and 13 lie around the
  // 8-byte alignment, 4096 is exactly one page, and 70000 needs many.
  const UINTN sizes[] = {0, 0, 1, 7, 8, 13, 100, 4096, 5000, 70000};
  for (UINTN size : sizes) {
    for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiRuntimeServicesData}) {
      VOID* buffer = nullptr;
      ASSERT_EQ(bs()->AllocatePool(type, size, &buffer), EFI_SUCCESS) << size;
      auto address = reinterpret_cast<std::uint64_t>(buffer);
      EXPECT_EQ(address % 8, 0u) << size;
      // An empty block must still have an address inside platform memory, so it is checked as if
      // it held one byte.
      EXPECT_TRUE(platform().ram().Contains(address, size == 0 ? 1 : size)) << size;
      EXPECT_TRUE(seen.insert(buffer).second) << size;
      // The pool sits in pages of its own memory type.
      EXPECT_EQ(TypeAt(address), type) << size;
      auto block = platform().memory().FindPool(address);
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(block->type, type);
      // The recorded size is the one asked for, not a rounded one: 13 stays 13, and 0 stays 0.
      EXPECT_EQ(block->size, size);
      std::memset(buffer, 0x33, size);
    }
  }
  // No two blocks overlap.
  auto pools = platform().memory().LivePools();
  EXPECT_EQ(pools.size(), platform().memory().LivePoolCount());
  // Comparing neighbours is enough only because LivePools gives the blocks in ascending address
  // order. A block of 100 bytes at 0x1000 ends at 0x1064, so the next may start there or later.
  for (std::size_t i = 1; i < pools.size(); ++i) {
    EXPECT_LE(pools[i - 1].address + pools[i - 1].size, pools[i].address);
  }
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(MemoryServicesTest, FreePoolOfUnknownOrFreedBlocksIsRefusedAndRecorded) {
  VOID* buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 40, &buffer), EFI_SUCCESS);
  std::memset(buffer, 0x22, 40);
  // The 8 bytes keep the pointer aligned, so it is refused for not being the start of a block. The
  // block itself stays live, and the proper free below still succeeds.
  EXPECT_EQ(bs()->FreePool(static_cast<std::uint8_t*>(buffer) + 8), EFI_INVALID_PARAMETER);  // inside a block
  ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(Poisoned(reinterpret_cast<std::uint64_t>(buffer), 40));
  EXPECT_FALSE(platform().memory().FindPool(reinterpret_cast<std::uint64_t>(buffer)).has_value());
  EXPECT_EQ(bs()->FreePool(buffer), EFI_INVALID_PARAMETER);  // twice
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FaultKinds(), (std::vector<std::string>{"bad-free-pool", "bad-free-pool", "bad-free-pool"}));
}

TEST_F(MemoryServicesTest, PoolOverrunIsFoundAtFree) {
  // Sizes that fill their slot exactly, leave it slack, or take pages of their own.
  const UINTN sizes[] = {0, 12, 120, 121, 5000, 16376, 70000};
  for (UINTN size : sizes) {
    // 0 and 7 are the first and the last of the 8 bytes that follow the block, so damage at either
    // end must be noticed. For size 12 these are bytes 12 and 19.
    for (UINTN past : {UINTN{0}, UINTN{7}}) {
      // Faults from the round before would break the exact comparison at the end of this one.
      platform().faults().Clear();
      VOID* buffer = nullptr;
      ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS) << size;
      std::memset(buffer, 0x66, size);
      // Writing 0 is noticed only where the byte held something else, so the test relies on the
      // bytes after a block not being 0.
      static_cast<std::uint8_t*>(buffer)[size + past] = 0;  // past the end
      // The free succeeds in spite of the overrun. The damage is reported as a fault alone, so a
      // caller that looks only at the status does not learn of it.
      ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
      EXPECT_EQ(FaultKinds(), std::vector<std::string>{"pool-overrun"}) << size << " + " << past;
    }
  }
}

TEST_F(MemoryServicesTest, PoolLookupFindsLiveBlocksOnlyAndLargeBlocksGiveTheirPagesBack) {
  VOID* small = nullptr;
  VOID* large = nullptr;
  // The platform may already hold memory of this type, so the later checks compare with this
  // figure and not with 0.
  const std::uint64_t runtimeBefore = platform().memory().BytesInUse(EfiRuntimeServicesData);
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 100, &small), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 70000, &large), EFI_SUCCESS);
  const auto smallAt = reinterpret_cast<std::uint64_t>(small);
  const auto largeAt = reinterpret_cast<std::uint64_t>(large);
  struct Case {
    std::uint64_t address;
    std::optional<std::uint64_t> block;  // the block found there, if any
  };
  // A block ends at the size asked for, not at the room behind it. Of 100 bytes, offset 99 is the
  // last inside and 100 is outside. 70000 bytes take 18 pages, or 73728 bytes, yet offset 70000
  // already finds nothing.
  const Case cases[] = {
      {smallAt, smallAt}, {smallAt + 99, smallAt}, {smallAt + 100, std::nullopt},
      {largeAt, largeAt}, {largeAt + 69999, largeAt}, {largeAt + 70000, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = platform().memory().FindPool(c.address);
    EXPECT_EQ(found ? std::optional(found->address) : std::nullopt, c.block) << std::hex << c.address;
  }
  // A pointer into a block frees nothing.
  EXPECT_EQ(bs()->FreePool(static_cast<std::uint8_t*>(large) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"bad-free-pool"});
  EXPECT_EQ(TypeAt(largeAt), EfiRuntimeServicesData);
  // Usage counts the 70000 bytes asked for and not the whole pages behind them, and the refused
  // free has not lowered it.
  EXPECT_EQ(platform().memory().BytesInUse(EfiRuntimeServicesData), runtimeBefore + 70000);

  ASSERT_EQ(bs()->FreePool(large), EFI_SUCCESS);
  EXPECT_TRUE(Poisoned(largeAt, 70000));
  EXPECT_EQ(TypeAt(largeAt), EfiConventionalMemory);
  EXPECT_EQ(platform().memory().BytesInUse(EfiRuntimeServicesData), runtimeBefore);
  ASSERT_EQ(bs()->FreePool(small), EFI_SUCCESS);
  for (std::uint64_t address : {smallAt, smallAt + 50, largeAt}) {
    EXPECT_FALSE(platform().memory().FindPool(address).has_value()) << std::hex << address;
  }
  for (const sim::PoolBlock& block : platform().memory().LivePools()) {
    EXPECT_NE(block.address, smallAt);
    EXPECT_NE(block.address, largeAt);
  }
}

TEST_F(MemoryServicesTest, PoolChurnReusesFreedMemoryInsteadOfGrowing) {
  // Sums the pages of each range that is not free, whatever its type. The platform's own pages are
  // in the sum too but stay constant, so a difference between two calls is the pool's.
  auto poolPages = [&] {  // the fixture allocates no pages meanwhile: these are the arenas' growth
    std::uint64_t pages = 0;
    for (const auto& range : platform().memory().MemoryMap()) {
      if (range.type != EfiConventionalMemory) pages += range.pages;
    }
    return pages;
  };
  // A freed block's room is what the next block of that size gets.
  VOID* first = nullptr;
  VOID* again = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 200, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(first), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 200, &again), EFI_SUCCESS);
  EXPECT_EQ(again, first);
  ASSERT_EQ(bs()->FreePool(again), EFI_SUCCESS);

  // A ring of live blocks of mixed sizes, the oldest freed as each new one comes: the pool's
  // pages settle after the first rounds and stay, however many cycles follow.
  constexpr std::size_t kLive = 48;
  // Null marks an entry not used yet, so the first 48 cycles allocate without freeing.
  std::vector<VOID*> ring(kLive, nullptr);
  std::uint64_t settled = 0;
  for (std::size_t cycle = 0; cycle < 40000; ++cycle) {
    // A reference, so AllocatePool stores the new pointer straight into the ring. Cycle 48 comes
    // back to entry 0 and frees the block of cycle 0, which keeps at most 48 blocks live.
    VOID*& slot = ring[cycle % kLive];
    if (slot != nullptr) {
      ASSERT_EQ(bs()->FreePool(slot), EFI_SUCCESS);
    }
    // Scatters the sizes over 1 to 3000 while giving the same sequence on each run: cycle 0 gives
    // 1, cycle 1 gives 2762 and cycle 2 gives 2523. The product is 64 bits wide and does not wrap
    // for 40000 cycles.
    const UINTN size = 1 + (cycle * 2654435761u) % 3000;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &slot), EFI_SUCCESS) << cycle;
    std::memset(slot, 0x44, size);
    // By now 2001 blocks have been allocated, more than 41 trips round the ring. The remaining
    // 37999 cycles may not add a page.
    if (cycle == 2000) settled = poolPages();
  }
  // Compared while the ring is still full, as it was at cycle 2000. Freeing the blocks first could
  // give pages back and hide growth.
  EXPECT_EQ(poolPages(), settled);
  for (VOID* block : ring) {
    ASSERT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  }
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(MemoryServicesTest, PoolArenasAreNotTheDriversToFree) {
  VOID* buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 16, &buffer), EFI_SUCCESS);
  auto address = reinterpret_cast<std::uint64_t>(buffer);
  for (const auto& range : platform().memory().MemoryMap()) {
    if (address >= range.start && address < range.start + range.pages * EFI_PAGE_SIZE) {
      // Start and page count are taken from the map entry itself, so the refusal cannot come from
      // a wrong size: pages that belong to the pool are not a page allocation of the caller.
      EXPECT_EQ(bs()->FreePages(range.start, range.pages), EFI_NOT_FOUND);
    }
  }
  // Exactly one fault also shows that the loop found a range. Without a match FreePages would not
  // have been called and the list would be empty.
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"bad-free-pages"});
  EXPECT_EQ(platform().memory().BytesInUse(EfiACPIReclaimMemory), 16u);
}

TEST_F(MemoryServicesTest, InjectedFailuresHitTheNextAllocationsOnly) {
  // Arms a countdown: two requests fail whatever they ask for, and the third goes through.
  platform().memory().FailNextPoolAllocations(2);
  VOID* buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  platform().memory().FailNextPageAllocations(1);
  Pages(AllocateAnyPages, EfiBootServicesData, 1, 0, EFI_OUT_OF_RESOURCES);
  Pages(AllocateAnyPages, EfiBootServicesData, 1, 0, EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, InjectedFailuresCanPickRequestsByTypeAndSize) {
  // Unlike the countdown, the filter stays in force, so the same request fails twice in a row. The
  // requests for 33 bytes and for another type pass, since both conditions have to hold.
  platform().memory().FailPoolAllocationsWhere(
      [](EFI_MEMORY_TYPE type, UINTN size) { return type == EfiRuntimeServicesData && size == 32; });
  VOID* buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 32, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 32, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 33, &buffer), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 32, &buffer), EFI_SUCCESS);
  // An empty filter switches the failures off, and the request refused before now succeeds.
  platform().memory().FailPoolAllocationsWhere({});
  EXPECT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 32, &buffer), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, GetMemoryMapDescribesAllOfPlatformMemory) {
  EFI_PHYSICAL_ADDRESS pages = Pages(AllocateAnyPages, EfiRuntimeServicesCode, 5, 0, EFI_SUCCESS);
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptorSize = 0;
  UINT32 version = 0;
  // A size of 0 without a buffer asks how much room is needed. Besides the size, this failing call
  // must also fill in descriptorSize, which the next checks use.
  ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  ASSERT_GE(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  ASSERT_EQ(size % descriptorSize, 0u);
  // This buffer is host memory and not platform memory, so creating it leaves the map unchanged
  // between the two calls.
  std::vector<std::uint8_t> buffer(size);
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                               &descriptorSize, &version),
            EFI_SUCCESS);
  EXPECT_EQ(version, 1u);
  std::uint64_t expectedStart = platform().ram().Base();
  bool sawPages = false;
  // Steps by the returned descriptorSize, which may be larger than the structure; stepping by
  // sizeof would then read from the wrong offsets.
  for (UINTN offset = 0; offset < size; offset += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, buffer.data() + offset, sizeof(descriptor));
    // Each descriptor must start where the last one ended, which rules out gaps, overlaps and
    // disorder. After 5 pages at 0x10000 the next has to start at 0x15000, and the last must end
    // at the end of memory.
    EXPECT_EQ(descriptor.PhysicalStart, expectedStart);
    expectedStart += descriptor.NumberOfPages * EFI_PAGE_SIZE;
    if (descriptor.PhysicalStart == pages) {
      sawPages = true;
      EXPECT_EQ(descriptor.Type, EfiRuntimeServicesCode);
      EXPECT_EQ(descriptor.NumberOfPages, 5u);
    }
  }
  EXPECT_EQ(expectedStart, platform().ram().End());
  EXPECT_TRUE(sawPages);
  // The key changes with the map.
  UINTN before = key;
  ASSERT_EQ(bs()->FreePages(pages, 5), EFI_SUCCESS);
  // The size is input as well as output, so it is set back to the full buffer. Freeing a whole
  // range adds no descriptor, so the old buffer is still large enough.
  size = buffer.size();
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                               &descriptorSize, &version),
            EFI_SUCCESS);
  EXPECT_NE(key, before);
}

TEST(PhysicalMemoryTest, PlatformsInOneProcessGetSeparateRangesBelow2GiB) {
  sim::PhysicalMemory a(16 << 20);
  sim::PhysicalMemory b(16 << 20);
  // Either may lie lower; only the overlap matters. An end is exclusive, so touching ranges are
  // fine.
  EXPECT_TRUE(a.End() <= b.Base() || b.End() <= a.Base());
  for (const auto* ram : {&a, &b}) {
    EXPECT_LE(ram->End(), 0x7fff0000u);
    EXPECT_EQ(ram->Pointer(ram->Base()), reinterpret_cast<std::uint8_t*>(ram->Base()));
    EXPECT_EQ(ram->Pointer(ram->End()), nullptr);
    // Half of these 8 bytes lie inside. The request is refused whole, with an empty result, and
    // not cut down to the 4 valid bytes.
    EXPECT_TRUE(ram->Bytes(ram->End() - 4, 8).empty());
    ram->Bytes(ram->Base(), 4)[3] = 0x5C;  // writable
  }
  std::uint64_t freed = 0;
  {
    sim::PhysicalMemory c(16 << 20);
    freed = c.Base();
  }
  // The slot is free again once its owner is gone.
  sim::PhysicalMemory d(16 << 20);
  // The first two memories are still alive and keep their ranges, so the new one gets the range
  // just given up.
  EXPECT_EQ(d.Base(), freed);
}

}  // namespace
}  // namespace dxetest
