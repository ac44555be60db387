/*
 * A bump allocator over platform pages: Allocate cuts zeroed blocks off the front of the current
 * chunk, and Grow brings in a new chunk when a request does not fit.
 */
#include "sim/dxe/PlatformObjects.h"

#include <algorithm>
#include <cstring>

#include "sim/dxe/MemoryServices.h"

namespace sim {
namespace {

constexpr std::uint64_t kAlignment = 16;
constexpr std::uint64_t kChunkPages = 4;

}  // namespace

PlatformObjects::PlatformObjects(MemoryServices& memory) : memory_(memory) { (void)Grow(0); }

bool PlatformObjects::Grow(std::size_t size) {
  const std::uint64_t pages = std::max<std::uint64_t>(kChunkPages, (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS chunk = 0;
  if (memory_.AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &chunk) != EFI_SUCCESS) {
    return false;
  }
  // The old chunk's unused rest is given up; a failed Grow leaves it current.
  next_ = chunk;
  end_ = chunk + pages * EFI_PAGE_SIZE;
  return true;
}

void* PlatformObjects::Allocate(std::size_t size) {
  // Size 0 still gets a block of its own: 0 and 16 give 16, 17 gives 32.
  const std::uint64_t rounded = (std::max<std::uint64_t>(size, 1) + kAlignment - 1) & ~(kAlignment - 1);
  if (end_ - next_ < rounded && !Grow(rounded)) {
    return nullptr;
  }
  // Zeroed as handed out: the chunk's pages are touched only as far as objects fill them.
  void* block = std::memset(reinterpret_cast<void*>(next_), 0, rounded);
  next_ += rounded;
  return block;
}

}  // namespace sim
