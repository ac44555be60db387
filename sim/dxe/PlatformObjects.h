// Platform memory for the platform's own objects that images hold pointers to: handles,
// registration keys, protocol structs. A wild image that writes through such a pointer then
// changes simulated RAM, which the platform never trusts (it finds its objects by address in
// host-side tables), instead of the host's heap. Blocks are never freed, so an address is
// never handed out twice and a stale pointer is always recognised.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

class MemoryServices;

class PlatformObjects {
 public:
  // Takes the first pages at once (EfiBootServicesData), before any image runs, so that the
  // driver's allocations and the failures a test injects into them are not disturbed.
  explicit PlatformObjects(MemoryServices& memory);

  // `size` zeroed bytes, 16-byte aligned; nullptr when platform memory is exhausted.
  void* Allocate(std::size_t size);

 private:
  bool Grow(std::size_t size);

  MemoryServices& memory_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace sim
