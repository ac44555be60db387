#include "sim/dxe/MemoryServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint64_t kPage = EFI_PAGE_SIZE;
// Every pool block is followed by guard bytes (at least this many, plus the rounding to
// 8), so an overrun is found when the block is freed.
constexpr std::uint64_t kPoolGuard = 8;
constexpr std::uint8_t kPoolGuardByte = 0x5A;
// Pool arenas grow in steps of this many pages.
constexpr std::uint64_t kArenaPages = 16;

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

void MemoryServices::AddGap(std::uint64_t address, std::uint64_t size, EFI_MEMORY_TYPE type) {
  gaps_[address] = PoolGap{size, type};
  gapsBySize_[type].emplace(size, address);
}

void MemoryServices::RemoveGap(std::map<std::uint64_t, PoolGap>::iterator gap) {
  gapsBySize_[gap->second.type].erase({gap->second.size, gap->first});
  gaps_.erase(gap);
}

// Gives the gap at `gap` a new start and size, moving its nodes rather than reallocating them.
void MemoryServices::ResizeGap(std::map<std::uint64_t, PoolGap>::iterator gap, std::uint64_t start,
                               std::uint64_t size) {
  auto& bySize = gapsBySize_[gap->second.type];
  auto bySizeNode = bySize.extract({gap->second.size, gap->first});
  bySizeNode.value() = {size, start};
  bySize.insert(std::move(bySizeNode));
  if (gap->first == start) {
    gap->second.size = size;
    return;
  }
  auto gapNode = gaps_.extract(gap);
  gapNode.key() = start;
  gapNode.mapped().size = size;
  gaps_.insert(std::move(gapNode));
}

// A freed block's bytes become a gap, merged with the gaps beside it in the same arena.
void MemoryServices::ReleaseToGaps(std::uint64_t address, std::uint64_t extent, EFI_MEMORY_TYPE type) {
  const std::uint64_t end = address + extent;
  auto next = gaps_.lower_bound(address);  // the first gap above the block
  const bool mergeNext = next != gaps_.end() && next->first == end && !arenas_.contains(end);
  bool mergeBefore = false;
  auto before = next;
  if (next != gaps_.begin() && !arenas_.contains(address)) {
    before = std::prev(next);
    mergeBefore = before->first + before->second.size == address;
  }
  if (mergeBefore) {
    std::uint64_t size = end - before->first;
    if (mergeNext) {
      size += next->second.size;
      RemoveGap(next);
    }
    ResizeGap(before, before->first, size);
  } else if (mergeNext) {
    ResizeGap(next, address, extent + next->second.size);
  } else {
    AddGap(address, extent, type);
  }
}

// Best fit among the gaps of that type (the smallest that holds the block, the lowest such),
// carved from its low end; a new arena when none has room.
std::optional<std::uint64_t> MemoryServices::CarvePool(EFI_MEMORY_TYPE type, std::uint64_t extent) {
  auto& bySize = gapsBySize_[type];
  auto fit = bySize.lower_bound({extent, 0});
  if (fit == bySize.end()) {
    std::uint64_t pages = std::max(kArenaPages, (extent + kPage - 1) / kPage);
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
    AddGap(*start, pages * kPage, type);
    fit = bySize.lower_bound({extent, 0});
  }
  const std::uint64_t address = fit->second;
  const std::uint64_t gapSize = fit->first;
  if (gapSize == extent) {
    RemoveGap(gaps_.find(address));
  } else {
    ResizeGap(gaps_.find(address), address + extent, gapSize - extent);
  }
  return address;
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
  std::uint64_t extent = PoolExtent(size);
  std::optional<std::uint64_t> address = CarvePool(poolType, extent);
  if (!address) {
    return Refuse(size);
  }
  pools_[*address] = PoolBlock{*address, size, poolType};
  poolBytes_[poolType] += size;
  std::memset(ram_.Pointer(*address + size), kPoolGuardByte, extent - size);
  *buffer = reinterpret_cast<VOID*>(*address);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePool(VOID* buffer) {
  auto address = reinterpret_cast<std::uint64_t>(buffer);
  auto it = pools_.find(address);
  if (it == pools_.end()) {
    faults_.Record("bad-free-pool",
                   fmt::format("FreePool({:#x}): not a live pool block (never allocated or already freed)", address));
    return EFI_INVALID_PARAMETER;
  }
  const PoolBlock block = it->second;
  std::uint64_t extent = PoolExtent(block.size);
  std::uint8_t* bytes = ram_.Pointer(address);
  bool guardIntact = std::all_of(bytes + block.size, bytes + extent, [](std::uint8_t b) { return b == kPoolGuardByte; });
  if (!guardIntact) {
    faults_.Record("pool-overrun",
                   fmt::format("pool block {:#x} of {} bytes was written past its end", address, block.size));
  }
  std::memset(bytes, kFreedMemoryPoison, extent);
  pools_.erase(it);
  poolBytes_[block.type] -= block.size;
  ReleaseToGaps(address, extent, block.type);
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
  std::vector<PoolBlock> blocks;
  blocks.reserve(pools_.size());
  for (const auto& [address, block] : pools_) {
    blocks.push_back(block);
  }
  return blocks;
}

std::optional<PoolBlock> MemoryServices::FindPool(std::uint64_t address) const {
  auto it = pools_.upper_bound(address);
  if (it == pools_.begin()) {
    return std::nullopt;
  }
  const PoolBlock& block = std::prev(it)->second;
  if (address == block.address || address - block.address < block.size) {
    return block;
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
  if (auto pools = poolBytes_.find(type); pools != poolBytes_.end()) {
    total += pools->second;
  }
  return total;
}

}  // namespace sim
