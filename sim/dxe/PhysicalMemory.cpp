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
}  // namespace

PhysicalMemory::PhysicalMemory(std::size_t size) {
  if (size == 0 || size % kPage != 0) {
    throw std::invalid_argument("platform memory size must be a nonzero multiple of 4 KiB");
  }
  base_ = MapLowRange(kFirstSlot, kSlotLimit, size, PROT_READ | PROT_WRITE);
  if (base_ != 0) {
    size_ = size;
    return;
  }
  throw std::runtime_error("no free address range below 2 GiB for platform memory of " + std::to_string(size) +
                           " bytes");
}

PhysicalMemory::~PhysicalMemory() {
  if (size_ != 0) {
    munmap(reinterpret_cast<void*>(base_), size_);
  }
}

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
