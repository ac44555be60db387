// Page and pool allocation over PhysicalMemory, with UEFI semantics: allocation types,
// memory types, refusal and a recorded fault for a free of an unknown or freed block,
// and poisoning of freed memory.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/FaultLog.h"
#include "sim/dxe/PhysicalMemory.h"

namespace sim {

inline constexpr std::uint8_t kFreedMemoryPoison = 0xAF;

struct MemoryRange {
  std::uint64_t start = 0;
  std::uint64_t pages = 0;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
};

struct PoolBlock {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
};

// Allocations refused because platform memory could not serve them (not the injected
// failures): how many, in which phase the first came, and the largest request refused.
struct MemoryRefusals {
  std::uint64_t count = 0;
  std::string firstPhase;         // the phase named by SetPhase when the first came; may be empty
  std::uint64_t largestBytes = 0;  // pages count as whole pages
};

class MemoryServices {
 public:
  MemoryServices(PhysicalMemory& ram, FaultLog& faults);

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);

  // Frees the page allocation at `start` into a guard, as for the pages of an unloaded image:
  // they are never handed out again and the memory map lists them as EfiUnusableMemory, so a
  // stale pointer into them never meets new data. The bytes are left to the caller. Returns
  // the allocation's page count, 0 when no allocation starts there.
  std::uint64_t RetirePages(std::uint64_t start);

  // Memory map: every page range with its type, ascending, free ranges as conventional memory.
  std::vector<MemoryRange> MemoryMap() const;
  // Changes whenever the memory map does (GetMemoryMap's MapKey).
  std::uint64_t MapKey() const { return mapKey_; }
  std::vector<PoolBlock> LivePools() const;  // ascending by address
  std::size_t LivePoolCount() const { return livePools_; }
  std::optional<PoolBlock> FindPool(std::uint64_t address) const;
  // Bytes handed out in that type: whole pages of page allocations plus requested pool sizes.
  std::uint64_t BytesInUse(EFI_MEMORY_TYPE type) const;

  // The boot phase that later refusals are booked to.
  void SetPhase(std::string phase) { phase_ = std::move(phase); }
  const MemoryRefusals& Refusals() const { return refusals_; }

  // Failure injection for tests and boards: the next `count` pool / page allocations fail
  // with EFI_OUT_OF_RESOURCES (0 clears it).
  void FailNextPoolAllocations(unsigned count) { failPools_ = count; }
  void FailNextPageAllocations(unsigned count) { failPages_ = count; }
  // Every pool allocation the predicate picks fails with EFI_OUT_OF_RESOURCES, until an
  // empty predicate clears it.
  using PoolPredicate = std::function<bool(EFI_MEMORY_TYPE type, UINTN size)>;
  void FailPoolAllocationsWhere(PoolPredicate predicate) { failPoolWhere_ = std::move(predicate); }

 private:
  // Pool blocks up to the largest size class live in slabs: runs of an arena of one memory type
  // cut into equal slots of one class. A block's slot comes from its class's free list, so an
  // allocation or a free costs the same however many blocks are live; larger blocks get pages
  // of their own.
  struct Slab {
    std::uint64_t start = 0;
    std::uint64_t slotSize = 0;
    EFI_MEMORY_TYPE type = EfiBootServicesData;
    std::vector<std::uint32_t> sizes;  // per slot: the block's requested size + 1, 0 when free
    std::size_t carved = 0;            // slots handed out at least once, the lowest first
  };
  struct TypePool {
    EFI_MEMORY_TYPE type = EfiBootServicesData;
    std::uint64_t arenaNext = 0;  // the unused rest of this type's newest arena
    std::uint64_t arenaEnd = 0;
    std::vector<std::vector<std::uint64_t>> freeSlots;  // per size class, the last freed on top
    std::vector<Slab*> newestSlab;                      // per size class, where uncarved slots are
    std::uint64_t bytes = 0;                            // requested sizes of the live blocks
  };
  struct SlotRef {
    Slab* slab = nullptr;
    std::size_t slot = 0;
  };

  std::optional<std::uint64_t> FindFreeTopDown(std::uint64_t pages, std::uint64_t limitEnd) const;
  bool RangeFree(std::uint64_t start, std::uint64_t pages) const;
  std::optional<std::uint64_t> TakePoolPages(EFI_MEMORY_TYPE type, std::uint64_t pages);
  TypePool& PoolOf(EFI_MEMORY_TYPE type);
  bool AddSlab(TypePool& pool, std::size_t sizeClass);
  std::optional<SlotRef> SlotAt(std::uint64_t address) const;
  EFI_STATUS Refuse(std::uint64_t bytes);  // books a refusal for lack of memory

  PhysicalMemory& ram_;
  FaultLog& faults_;
  std::map<std::uint64_t, MemoryRange> pageAllocations_;  // by start address
  std::set<std::uint64_t> arenas_;  // page allocations that hold pools, not the driver's to free
  std::vector<TypePool> typePools_;  // the few memory types pool is taken from
  std::size_t lastPool_ = 0;         // the one asked for last
  std::deque<Slab> slabs_;
  std::vector<std::uint32_t> slabOfUnit_;  // per slab unit, counted down from the top: slab index + 1, 0 none
  std::map<std::uint64_t, PoolBlock> largePools_;  // blocks with pages of their own, by address
  std::size_t livePools_ = 0;
  unsigned failPools_ = 0;
  unsigned failPages_ = 0;
  PoolPredicate failPoolWhere_;
  std::uint64_t mapKey_ = 1;
  std::string phase_;
  MemoryRefusals refusals_;
};

}  // namespace sim
