#include "sim/dxe/MemoryServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint64_t kPage = EFI_PAGE_SIZE;
// Every pool block is followed by guard bytes (at least this many, plus the rounding to
// 8), so an overrun is found when the block is freed.
constexpr std::uint64_t kPoolGuard = 8;
constexpr std::uint8_t kPoolGuardByte = 0x5A;
// Pool arenas grow in steps of this many pages; slabs are cut from them.
constexpr std::uint64_t kArenaPages = 16;
// A slab holds at least this many slots, in whole units of this size (small classes share a
// page, so a few live blocks of many sizes touch few pages).
constexpr std::uint64_t kSlotsPerSlab = 4;
constexpr std::uint64_t kSlabUnit = 1024;

// Slot sizes: steps of 16 bytes up to 128, then four steps per doubling up to 16 KiB, so a
// block wastes at most a fifth of its slot. Larger blocks get pages of their own.
constexpr std::size_t kSmallClasses = 8;
constexpr std::size_t kClassCount = kSmallClasses + 4 * 7;
constexpr std::array<std::uint64_t, kClassCount> kSlotSizes = [] {
  std::array<std::uint64_t, kClassCount> sizes{};
  for (std::size_t i = 0; i < kSmallClasses; ++i) sizes[i] = 16 * (i + 1);
  std::uint64_t base = 128;
  for (std::size_t i = kSmallClasses; i < kClassCount; i += 4, base *= 2) {
    for (std::size_t step = 0; step < 4; ++step) sizes[i + step] = base + (step + 1) * base / 4;
  }
  return sizes;
}();
constexpr std::uint64_t kLargestSlot = kSlotSizes[kClassCount - 1];
static_assert(kLargestSlot == 16384);

std::size_t SizeClassOf(std::uint64_t extent) {
  if (extent <= 16 * kSmallClasses) return extent <= 16 ? 0 : (extent + 15) / 16 - 1;
  return static_cast<std::size_t>(std::lower_bound(kSlotSizes.begin(), kSlotSizes.end(), extent) - kSlotSizes.begin());
}

bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  auto value = static_cast<std::uint32_t>(type);
  if (value >= EfiMaxMemoryType && value < 0x70000000u) {
    return false;  // reserved for future definitions; 0x70000000 and up are OEM/OS types
  }
  return type != EfiConventionalMemory && type != EfiPersistentMemory;
}

std::uint64_t PoolExtent(std::uint64_t size) { return ((size + 7) & ~std::uint64_t{7}) + kPoolGuard; }

}  // namespace

MemoryServices::MemoryServices(PhysicalMemory& ram, FaultLog& faults) : ram_(ram), faults_(faults) {}

bool MemoryServices::RangeFree(std::uint64_t start, std::uint64_t pages) const {
  std::uint64_t end = start + pages * kPage;
  auto next = pageAllocations_.lower_bound(start);
  if (next != pageAllocations_.end() && next->first < end) {
    return false;
  }
  if (next != pageAllocations_.begin()) {
    const MemoryRange& before = std::prev(next)->second;
    if (before.start + before.pages * kPage > start) {
      return false;
    }
  }
  return true;
}

// Highest free run of `pages` pages that ends at or below `limitEnd`, as real firmware
// hands out memory from the top down.
std::optional<std::uint64_t> MemoryServices::FindFreeTopDown(std::uint64_t pages, std::uint64_t limitEnd) const {
  std::uint64_t bytes = pages * kPage;
  std::uint64_t gapEnd = ram_.End();
  for (auto it = pageAllocations_.rbegin();; ++it) {
    std::uint64_t gapStart = ram_.Base();
    if (it != pageAllocations_.rend()) {
      gapStart = it->second.start + it->second.pages * kPage;
    }
    std::uint64_t top = std::min(gapEnd, limitEnd);
    if (top >= gapStart && top - gapStart >= bytes) {
      return top - bytes;
    }
    if (it == pageAllocations_.rend()) {
      return std::nullopt;
    }
    gapEnd = it->second.start;
    if (gapEnd <= ram_.Base()) {
      return std::nullopt;
    }
  }
}

EFI_STATUS MemoryServices::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0 || type >= MaxAllocateType || !ValidAllocationType(memoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (failPages_ > 0) {
    --failPages_;
    return EFI_OUT_OF_RESOURCES;
  }
  std::uint64_t totalPages = ram_.Size() / kPage;
  std::optional<std::uint64_t> start;
  switch (type) {
    case AllocateAnyPages:
      if (pages <= totalPages) {
        start = FindFreeTopDown(pages, ram_.End());
      }
      break;
    case AllocateMaxAddress: {
      // *memory is the highest address the allocation may contain.
      std::uint64_t limitEnd = ram_.End();
      if (*memory < ram_.End() - 1) {
        limitEnd = (*memory + 1) & ~(kPage - 1);
      }
      if (pages <= totalPages && limitEnd > ram_.Base()) {
        start = FindFreeTopDown(pages, limitEnd);
      }
      break;
    }
    case AllocateAddress:
      if (*memory % kPage != 0 || pages > totalPages || !ram_.Contains(*memory, pages * kPage) ||
          !RangeFree(*memory, pages)) {
        return EFI_NOT_FOUND;
      }
      start = *memory;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!start) {
    return Refuse(pages > UINT64_MAX / kPage ? UINT64_MAX : pages * kPage);
  }
  pageAllocations_[*start] = MemoryRange{*start, pages, memoryType};
  ++mapKey_;
  *memory = *start;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % kPage != 0 || pages == 0) {
    faults_.Record("bad-free-pages", fmt::format("FreePages({:#x}, {}): not a page-aligned range", memory, pages));
    return EFI_INVALID_PARAMETER;
  }
  auto it = pageAllocations_.find(memory);
  if (it == pageAllocations_.end() || it->second.pages != pages || arenas_.contains(memory)) {
    std::string why = "no allocation starts there";
    if (it != pageAllocations_.end() && arenas_.contains(memory)) {
      why = "the pages hold the platform's pool";
    } else if (it != pageAllocations_.end()) {
      why = fmt::format("the allocation there has {} pages", it->second.pages);
    }
    faults_.Record("bad-free-pages", fmt::format("FreePages({:#x}, {}): {}", memory, pages, why));
    return EFI_NOT_FOUND;
  }
  std::memset(ram_.Pointer(memory), kFreedMemoryPoison, pages * kPage);
  pageAllocations_.erase(it);
  ++mapKey_;
  return EFI_SUCCESS;
}

std::uint64_t MemoryServices::RetirePages(std::uint64_t start) {
  auto it = pageAllocations_.find(start);
  if (it == pageAllocations_.end() || arenas_.contains(start)) {
    return 0;
  }
  it->second.type = EfiUnusableMemory;
  ++mapKey_;
  return it->second.pages;
}

// Pages of that type for the pool: listed in the memory map, refused to FreePages.
std::optional<std::uint64_t> MemoryServices::TakePoolPages(EFI_MEMORY_TYPE type, std::uint64_t pages) {
  if (pages > ram_.Size() / kPage) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> start = FindFreeTopDown(pages, ram_.End());
  if (!start) {
    return std::nullopt;
  }
  pageAllocations_[*start] = MemoryRange{*start, pages, type};
  arenas_.insert(*start);
  ++mapKey_;
  return start;
}

MemoryServices::TypePool& MemoryServices::PoolOf(EFI_MEMORY_TYPE type) {
  if (lastPool_ < typePools_.size() && typePools_[lastPool_].type == type) return typePools_[lastPool_];
  for (lastPool_ = 0; lastPool_ < typePools_.size(); ++lastPool_) {
    if (typePools_[lastPool_].type == type) return typePools_[lastPool_];
  }
  TypePool& pool = typePools_.emplace_back();
  pool.type = type;
  pool.freeSlots.resize(kClassCount);
  pool.newestSlab.resize(kClassCount, nullptr);
  return pool;
}

// A new slab for the class, from the type's newest arena or a new one; its slots are handed
// out lowest first once the class's free list is empty.
bool MemoryServices::AddSlab(TypePool& pool, std::size_t sizeClass) {
  const std::uint64_t slotSize = kSlotSizes[sizeClass];
  const std::uint64_t units = std::max<std::uint64_t>(1, (kSlotsPerSlab * slotSize + kSlabUnit - 1) / kSlabUnit);
  const std::uint64_t bytes = units * kSlabUnit;
  if (pool.arenaEnd - pool.arenaNext < bytes) {
    const std::uint64_t arenaPages = std::max(kArenaPages, (bytes + kPage - 1) / kPage);
    std::optional<std::uint64_t> arena = TakePoolPages(pool.type, arenaPages);
    if (!arena) {
      return false;
    }
    pool.arenaNext = *arena;
    pool.arenaEnd = *arena + arenaPages * kPage;
  }
  // A deque keeps each slab where it is as more are added, without a block of its own.
  const auto index = static_cast<std::uint32_t>(slabs_.size() + 1);
  Slab* slab = &slabs_.emplace_back();
  slab->start = pool.arenaNext;
  slab->slotSize = slotSize;
  slab->type = pool.type;
  slab->sizes.assign(bytes / slotSize, 0);
  pool.arenaNext += bytes;
  // Units are counted down from the top of memory, where allocation starts, so the table
  // grows only as far down as the pool reaches.
  const std::uint64_t topUnit = (ram_.End() - slab->start) / kSlabUnit;
  if (slabOfUnit_.size() < topUnit) {
    slabOfUnit_.resize(std::max<std::size_t>(topUnit, 2 * slabOfUnit_.size()), 0);
  }
  for (std::uint64_t unit = 0; unit < units; ++unit) {
    slabOfUnit_[topUnit - 1 - unit] = index;
  }
  pool.newestSlab[sizeClass] = slab;
  return true;
}

// The slab slot that holds `address`, live or free.
std::optional<MemoryServices::SlotRef> MemoryServices::SlotAt(std::uint64_t address) const {
  if (address < ram_.Base() || address >= ram_.End()) {
    return std::nullopt;
  }
  const std::uint64_t unit = (ram_.End() - 1 - address) / kSlabUnit;
  const std::uint32_t index = unit < slabOfUnit_.size() ? slabOfUnit_[unit] : 0;
  if (index == 0) {
    return std::nullopt;
  }
  // The lookup is const; the slot it names is the caller's to change, as the slab is.
  Slab* slab = const_cast<Slab*>(&slabs_[index - 1]);
  const std::uint64_t slot = (address - slab->start) / slab->slotSize;
  if (slot >= slab->sizes.size()) {
    return std::nullopt;  // the slab's tail that holds no whole slot
  }
  return SlotRef{slab, slot};
}

EFI_STATUS MemoryServices::Refuse(std::uint64_t bytes) {
  if (refusals_.count++ == 0) {
    refusals_.firstPhase = phase_;
  }
  refusals_.largestBytes = std::max(refusals_.largestBytes, bytes);
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS MemoryServices::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidAllocationType(poolType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (failPools_ > 0) {
    --failPools_;
    return EFI_OUT_OF_RESOURCES;
  }
  if (failPoolWhere_ && failPoolWhere_(poolType, size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > ram_.Size()) {
    return Refuse(size);
  }
  const std::uint64_t extent = PoolExtent(size);
  TypePool& pool = PoolOf(poolType);
  std::uint64_t address = 0;
  std::uint64_t room = 0;  // the block's bytes and the guard bytes after them
  if (extent <= kLargestSlot) {
    const std::size_t sizeClass = SizeClassOf(extent);
    auto& free = pool.freeSlots[sizeClass];
    Slab* slab = nullptr;
    std::size_t slot = 0;
    if (!free.empty()) {
      address = free.back();
      free.pop_back();
      std::optional<SlotRef> freed = SlotAt(address);
      slab = freed->slab;
      slot = freed->slot;
    } else {
      slab = pool.newestSlab[sizeClass];
      if ((slab == nullptr || slab->carved == slab->sizes.size()) && !AddSlab(pool, sizeClass)) {
        return Refuse(size);
      }
      slab = pool.newestSlab[sizeClass];
      slot = slab->carved++;
      address = slab->start + slot * slab->slotSize;
    }
    slab->sizes[slot] = static_cast<std::uint32_t>(size + 1);
    room = kSlotSizes[sizeClass];
  } else {
    const std::uint64_t pages = (extent + kPage - 1) / kPage;
    std::optional<std::uint64_t> start = TakePoolPages(poolType, pages);
    if (!start) {
      return Refuse(size);
    }
    address = *start;
    largePools_[address] = PoolBlock{address, size, poolType};
    room = pages * kPage;
  }
  pool.bytes += size;
  ++livePools_;
  std::memset(ram_.Pointer(address + size), kPoolGuardByte, room - size);
  *buffer = reinterpret_cast<VOID*>(address);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePool(VOID* buffer) {
  auto address = reinterpret_cast<std::uint64_t>(buffer);
  std::optional<SlotRef> slot = SlotAt(address);
  const bool slabBlock = slot && slot->slab->sizes[slot->slot] != 0 &&
                         address == slot->slab->start + slot->slot * slot->slab->slotSize;
  auto large = slabBlock ? largePools_.end() : largePools_.find(address);
  if (!slabBlock && large == largePools_.end()) {
    faults_.Record("bad-free-pool",
                   fmt::format("FreePool({:#x}): not a live pool block (never allocated or already freed)", address));
    return EFI_INVALID_PARAMETER;
  }
  const std::uint64_t size = slabBlock ? slot->slab->sizes[slot->slot] - 1 : large->second.size;
  const EFI_MEMORY_TYPE type = slabBlock ? slot->slab->type : large->second.type;
  const std::uint64_t room = slabBlock ? slot->slab->slotSize : pageAllocations_.at(address).pages * kPage;
  std::uint8_t* bytes = ram_.Pointer(address);
  bool guardIntact = std::all_of(bytes + size, bytes + room, [](std::uint8_t b) { return b == kPoolGuardByte; });
  if (!guardIntact) {
    faults_.Record("pool-overrun", fmt::format("pool block {:#x} of {} bytes was written past its end", address, size));
  }
  std::memset(bytes, kFreedMemoryPoison, room);
  TypePool& pool = PoolOf(type);
  pool.bytes -= size;
  --livePools_;
  if (slabBlock) {
    slot->slab->sizes[slot->slot] = 0;
    pool.freeSlots[SizeClassOf(slot->slab->slotSize)].push_back(address);
  } else {
    largePools_.erase(large);
    pageAllocations_.erase(address);
    arenas_.erase(address);
    ++mapKey_;
  }
  return EFI_SUCCESS;
}

std::vector<MemoryRange> MemoryServices::MemoryMap() const {
  std::vector<MemoryRange> map;
  std::uint64_t cursor = ram_.Base();
  for (const auto& [start, range] : pageAllocations_) {
    if (start > cursor) {
      map.push_back({cursor, (start - cursor) / kPage, EfiConventionalMemory});
    }
    map.push_back(range);
    cursor = start + range.pages * kPage;
  }
  if (cursor < ram_.End()) {
    map.push_back({cursor, (ram_.End() - cursor) / kPage, EfiConventionalMemory});
  }
  return map;
}

std::vector<PoolBlock> MemoryServices::LivePools() const {
  // Slabs and large blocks never overlap: the slabs in address order, each slot by slot,
  // merged with the large blocks, give the blocks ascending.
  std::vector<const Slab*> slabs;
  slabs.reserve(slabs_.size());
  for (const auto& slab : slabs_) slabs.push_back(&slab);
  std::sort(slabs.begin(), slabs.end(), [](const Slab* a, const Slab* b) { return a->start < b->start; });
  std::vector<PoolBlock> blocks;
  blocks.reserve(livePools_);
  auto large = largePools_.begin();
  for (const Slab* slab : slabs) {
    for (; large != largePools_.end() && large->first < slab->start; ++large) blocks.push_back(large->second);
    for (std::size_t slot = 0; slot < slab->sizes.size(); ++slot) {
      if (slab->sizes[slot] != 0) {
        blocks.push_back(PoolBlock{slab->start + slot * slab->slotSize, slab->sizes[slot] - 1u, slab->type});
      }
    }
  }
  for (; large != largePools_.end(); ++large) blocks.push_back(large->second);
  return blocks;
}

std::optional<PoolBlock> MemoryServices::FindPool(std::uint64_t address) const {
  std::optional<PoolBlock> found;
  if (std::optional<SlotRef> slot = SlotAt(address); slot && slot->slab->sizes[slot->slot] != 0) {
    const Slab& slab = *slot->slab;
    found = PoolBlock{slab.start + slot->slot * slab.slotSize, slab.sizes[slot->slot] - 1u, slab.type};
  } else if (auto it = largePools_.upper_bound(address); it != largePools_.begin()) {
    found = std::prev(it)->second;
  }
  if (found && (address == found->address || address - found->address < found->size)) {
    return found;
  }
  return std::nullopt;
}

std::uint64_t MemoryServices::BytesInUse(EFI_MEMORY_TYPE type) const {
  std::uint64_t total = 0;
  for (const auto& [start, range] : pageAllocations_) {
    if (range.type == type && !arenas_.contains(start)) {
      total += range.pages * kPage;
    }
  }
  for (const TypePool& pool : typePools_) {
    if (pool.type == type) total += pool.bytes;
  }
  return total;
}

}  // namespace sim
