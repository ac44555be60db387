#include "sim/dxe/PhysicalMemory.h"

#include "sim/dxe/LowMemoryMapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {
// Slots start above the usual executable and heap of a non-PIE host and stay below the
// top of AddressSanitizer's low application memory.
constexpr std::uint64_t kFirstSlot = 0x10000000;
constexpr std::uint64_t kSlotLimit = 0x7fff0000;
constexpr std::uint64_t kPage = 4096;

void UnmapRam(const KeptLowRanges::Range& range, std::size_t size) { munmap(reinterpret_cast<void*>(range.base), size); }

// The memory of platforms gone, for the next platform of the same size.
KeptLowRanges& KeptRam() {
  static KeptLowRanges* kept = new KeptLowRanges(UnmapRam);  // never destroyed: platforms may outlive statics
  return *kept;
}
}  // namespace

PhysicalMemory::PhysicalMemory(std::size_t size) {
  if (size == 0 || size % kPage != 0) {
    throw std::invalid_argument("platform memory size must be a nonzero multiple of 4 KiB");
  }
  auto range = KeptRam().Take(size, kSlotLimit, [size](std::uint64_t limit) -> std::optional<KeptLowRanges::Range> {
    std::uint64_t base = MapLowRange(kFirstSlot, limit, size, PROT_READ | PROT_WRITE);
    if (base == 0) return std::nullopt;
    return KeptLowRanges::Range{base, nullptr};
  });
  if (range) {
    base_ = range->base;
    size_ = size;
    return;
  }
  throw std::runtime_error("no free address range below 2 GiB for platform memory of " + std::to_string(size) +
                           " bytes");
}

PhysicalMemory::~PhysicalMemory() {
  if (size_ == 0) {
    return;
  }
  // Kept for the next platform as a fresh mapping would be: readable and writable everywhere
  // (an image loader or a guard may have changed pages) and all zero.
  auto* bytes = reinterpret_cast<std::uint8_t*>(base_);
  if (mprotect(bytes, size_, PROT_READ | PROT_WRITE) == 0 && ZeroMappedRange(bytes, size_, false)) {
    KeptRam().Keep({base_, nullptr}, size_);
    return;
  }
  munmap(bytes, size_);
}

std::size_t PhysicalMemory::KeptMappings() { return KeptRam().Count(); }

bool PhysicalMemory::Contains(std::uint64_t address, std::uint64_t length) const {
  if (address < base_ || address > End()) {
    return false;
  }
  return length <= End() - address;
}

std::uint8_t* PhysicalMemory::Pointer(std::uint64_t address) const {
  if (address < base_ || address >= End()) {
    return nullptr;
  }
  return reinterpret_cast<std::uint8_t*>(address);
}

std::span<std::uint8_t> PhysicalMemory::Bytes(std::uint64_t address, std::uint64_t length) const {
  if (length == 0 || !Contains(address, length)) {
    return {};
  }
  return {reinterpret_cast<std::uint8_t*>(address), static_cast<std::size_t>(length)};
}

}  // namespace sim
