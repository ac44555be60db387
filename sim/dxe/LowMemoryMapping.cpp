#include "sim/dxe/LowMemoryMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

bool ZeroMappedRange(std::uint8_t* bytes, std::size_t size, bool shared) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size % page != 0 || reinterpret_cast<std::uintptr_t>(bytes) % page != 0) {
    return false;
  }
  if (shared) {
    // Punching the file out costs in proportion to its pages in memory; asking the kernel which
    // those are would look up every page of the file.
    return madvise(bytes, size, MADV_REMOVE) == 0;
  }
  std::vector<unsigned char> resident(size / page);
  if (mincore(bytes, size, resident.data()) != 0) {
    return false;
  }
  // A page not in memory (never touched, or swapped out) is dropped; one in memory is cleared.
  std::size_t i = 0;
  while (i < resident.size()) {
    std::size_t run = i;
    const bool inMemory = (resident[i] & 1) != 0;
    if (!inMemory) {
      // Most pages were never touched: skip them eight at a time.
      std::uint64_t word = 0;
      while (run + 8 <= resident.size() && (std::memcpy(&word, &resident[run], 8), word == 0)) run += 8;
    }
    while (run < resident.size() && ((resident[run] & 1) != 0) == inMemory) ++run;
    std::uint8_t* at = bytes + i * page;
    const std::size_t length = (run - i) * page;
    if (inMemory) {
      std::memset(at, 0, length);
    } else if (madvise(at, length, MADV_DONTNEED) != 0) {
      return false;
    }
    i = run;
  }
  return true;
}

std::optional<KeptLowRanges::Range> KeptLowRanges::Take(
    std::size_t size, std::uint64_t limit, const std::function<std::optional<Range>(std::uint64_t limit)>& mapFresh) {
  std::lock_guard lock(mutex_);
  if (size_ != size) {
    // Kept ranges of another size lie on another grid of slots and would push a fresh one up.
    for (const Range& range : ranges_) unmap_(range, size_);
    ranges_.clear();
    size_ = size;
  }
  const std::uint64_t below = ranges_.empty() ? limit : ranges_.front().base;
  if (auto fresh = mapFresh(below)) {
    return fresh;
  }
  if (ranges_.empty()) {
    return std::nullopt;
  }
  Range kept = ranges_.front();
  ranges_.erase(ranges_.begin());
  return kept;
}

void KeptLowRanges::Keep(const Range& range, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (size_ != size) {
    for (const Range& other : ranges_) unmap_(other, size_);
    ranges_.clear();
    size_ = size;
  }
  auto at = std::lower_bound(ranges_.begin(), ranges_.end(), range.base,
                             [](const Range& r, std::uint64_t base) { return r.base < base; });
  ranges_.insert(at, range);
}

std::size_t KeptLowRanges::Count() {
  std::lock_guard lock(mutex_);
  return ranges_.size();
}

}  // namespace sim
