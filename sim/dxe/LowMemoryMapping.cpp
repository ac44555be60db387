#include "sim/dxe/LowMemoryMapping.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace sim {

namespace {

// The kernel's page table scan of /proc/self/pagemap (Linux 6.7 on), for C library headers
// older than it.
#ifndef PAGEMAP_SCAN
struct page_region {
  __u64 start;
  __u64 end;
  __u64 categories;
};
struct pm_scan_arg {
  __u64 size;
  __u64 flags;
  __u64 start;
  __u64 end;
  __u64 walk_end;
  __u64 vec;
  __u64 vec_len;
  __u64 max_pages;
  __u64 category_inverted;
  __u64 category_mask;
  __u64 category_anyof_mask;
  __u64 return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PAGE_IS_PRESENT (1 << 3)
#define PAGE_IS_SWAPPED (1 << 4)
#endif

// This process's page map, opened once per process; -1 where there is none. A forked child
// (a death test) opens its own: the parent's file shows the parent's page tables.
int PageMap() {
  static std::mutex mutex;
  static pid_t owner = 0;
  static int file = -1;
  std::lock_guard lock(mutex);
  if (owner != getpid()) {
    if (file >= 0) close(file);
    file = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    owner = getpid();
  }
  return file;
}

enum class Scan { Done, Failed, Unsupported };

// Hands `found` every range of [bytes, bytes + size) whose pages hold something, in memory or
// swapped out, with the kernel's categories of it (PAGE_IS_*), in ascending order; false from
// `found` stops. The kernel's page table scan skips the untouched rest without visiting it page
// by page.
template <class Found>
Scan ScanHeldPages(const std::uint8_t* bytes, std::size_t size, Found found) {
  const int pageMap = PageMap();
  if (pageMap < 0) {
    return Scan::Unsupported;
  }
  std::array<page_region, 32> regions{};
  const auto end = reinterpret_cast<std::uint64_t>(bytes) + size;
  pm_scan_arg scan{};
  scan.size = sizeof(scan);
  scan.start = reinterpret_cast<std::uint64_t>(bytes);
  scan.end = end;
  scan.vec = reinterpret_cast<std::uint64_t>(regions.data());
  scan.vec_len = regions.size();
  scan.category_anyof_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
  scan.return_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
  bool first = true;
  while (scan.start < end) {
    const long count = ioctl(pageMap, PAGEMAP_SCAN, &scan);
    if (count < 0) {
      // A kernel without the scan refuses the first call; a later refusal leaves bytes unknown.
      return first && (errno == ENOTTY || errno == EINVAL) ? Scan::Unsupported : Scan::Failed;
    }
    first = false;
    for (long i = 0; i < count; ++i) {
      if (!found(regions[i].start, regions[i].end, regions[i].categories)) return Scan::Failed;
    }
    if (scan.walk_end <= scan.start) {
      return Scan::Failed;  // no progress: never loop for ever
    }
    scan.start = scan.walk_end;
  }
  return Scan::Done;
}

// Private memory: the pages in memory are cleared, those swapped out dropped.
Scan ZeroByPageScan(std::uint8_t* bytes, std::size_t size) {
  return ScanHeldPages(bytes, size, [](std::uint64_t start, std::uint64_t end, std::uint64_t categories) {
    auto* at = reinterpret_cast<std::uint8_t*>(start);
    if ((categories & PAGE_IS_PRESENT) != 0) {
      std::memset(at, 0, end - start);
      return true;
    }
    return madvise(at, end - start, MADV_DONTNEED) == 0;
  });
}

// A file mapped twice: the pages either view maps are cleared through `bytes`, and the rest of
// the file is punched out, which drops whatever neither view maps (swapped out, or unmapped
// since it was written). The pages the last owner used stay in memory for the next one.
Scan ZeroSharedByPageScan(std::uint8_t* bytes, std::size_t size, const std::uint8_t* otherView) {
  std::vector<std::pair<std::size_t, std::size_t>> mapped;  // offsets in the file, [begin, end)
  for (const std::uint8_t* view : {static_cast<const std::uint8_t*>(bytes), otherView}) {
    const auto base = reinterpret_cast<std::uint64_t>(view);
    Scan scan = ScanHeldPages(view, size, [&](std::uint64_t start, std::uint64_t end, std::uint64_t categories) {
      if ((categories & PAGE_IS_PRESENT) != 0) mapped.emplace_back(start - base, end - base);
      return true;
    });
    if (scan != Scan::Done) return scan;
  }
  std::sort(mapped.begin(), mapped.end());
  std::size_t cleared = 0;  // the file below this offset is done
  auto punch = [&](std::size_t upTo) {
    return upTo <= cleared || madvise(bytes + cleared, upTo - cleared, MADV_REMOVE) == 0;
  };
  for (const auto& [begin, end] : mapped) {
    if (!punch(begin)) return Scan::Failed;
    if (end > cleared) {
      const std::size_t from = std::max(begin, cleared);
      std::memset(bytes + from, 0, end - from);
      cleared = end;
    }
  }
  return punch(size) ? Scan::Done : Scan::Failed;
}

// Private memory through the residency of every page: those in memory are cleared, the others
// (never touched, or swapped out) dropped.
bool ZeroByResidency(std::uint8_t* bytes, std::size_t size, std::size_t page) {
  std::vector<unsigned char> resident(size / page);
  if (mincore(bytes, size, resident.data()) != 0) {
    return false;
  }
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

}  // namespace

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

bool ZeroMappedRange(std::uint8_t* bytes, std::size_t size, bool shared, const std::uint8_t* otherView) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size % page != 0 || reinterpret_cast<std::uintptr_t>(bytes) % page != 0) {
    return false;
  }
  if (shared) {
    const Scan scan = otherView == nullptr ? Scan::Unsupported : ZeroSharedByPageScan(bytes, size, otherView);
    if (scan != Scan::Unsupported) return scan == Scan::Done;
    // Punching the whole file out costs in proportion to its pages in memory; asking the kernel
    // which of them hold something would look up every page of the file.
    return madvise(bytes, size, MADV_REMOVE) == 0;
  }
  if (const Scan scan = ZeroByPageScan(bytes, size); scan != Scan::Unsupported) return scan == Scan::Done;
  return ZeroByResidency(bytes, size, page);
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
