#include "sim/dxe/LowMemoryMapping.h"

#include <sys/mman.h>

namespace sim {

std::uint64_t MapLowRange(std::uint64_t first, std::uint64_t limit, std::size_t size, int protection,
                          int extraFlags, int file) {
  const int sharing = file < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED;
  // Several platforms may live in one process, so each takes the first free slot.
  for (std::uint64_t slot = first; slot + size <= limit; slot += size) {
    void* wanted = reinterpret_cast<void*>(slot);
    void* got = mmap(wanted, size, protection, sharing | MAP_FIXED_NOREPLACE | extraFlags, file, 0);
    if (got == MAP_FAILED) {
      continue;
    }
    if (got != wanted) {
      // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
      munmap(got, size);
      continue;
    }
    return slot;
  }
  return 0;
}

}  // namespace sim
