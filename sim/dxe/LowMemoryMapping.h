// Mappings at fixed addresses below 2 GiB: platform memory and SMRAM must sit where a
// 32-bit address reaches them, and inside AddressSanitizer's low application memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

// Maps `size` bytes at the first free slot of that size in [first, limit) with `protection`
// (PROT_* bits) and returns its address, or 0 when no slot is free. With a `file` descriptor the
// slot is a shared mapping of that file from offset 0, otherwise anonymous private memory.
std::uint64_t MapLowRange(std::uint64_t first, std::uint64_t limit, std::size_t size, int protection,
                          int extraFlags = 0, int file = -1);

// Makes every byte of the writable mapping [bytes, bytes + size) read as zero, at a cost in
// proportion to the pages in memory. Private memory: those are cleared in place, so the next
// user does not fault them in again, and swapped-out ones are dropped; the kernel's page table
// scan finds them without visiting every page, else (an older kernel) every page's residency.
// `shared` (a file mapping from offset 0): with `otherView`, the file's second mapping of
// `size` bytes, the pages either view maps are cleared in place and the rest of the file is
// punched out; without it (or the scan), the whole range is punched out. False when the kernel
// refused; the bytes are then unknown.
bool ZeroMappedRange(std::uint8_t* bytes, std::size_t size, bool shared, const std::uint8_t* otherView = nullptr);

// Low ranges whose owner is gone, still mapped and already zeroed, kept for the next owner:
// mapping, faulting in and unmapping megabytes for every platform costs more than clearing
// the pages one used. A new owner still gets the first slot a fresh mapping would take: a
// kept range only where no lower slot is free, and kept ranges of another size are unmapped
// before a fresh mapping is tried. Safe to use from several threads.
class KeptLowRanges {
 public:
  struct Range {
    std::uint64_t base = 0;
    std::uint8_t* host = nullptr;  // a second view of the same memory, or nullptr
  };
  // Unmaps a kept range for good.
  using Unmap = void (*)(const Range& range, std::size_t size);
  explicit KeptLowRanges(Unmap unmap) : unmap_(unmap) {}
  KeptLowRanges(const KeptLowRanges&) = delete;
  KeptLowRanges& operator=(const KeptLowRanges&) = delete;

  // A range of `size` for a new owner: `mapFresh(limit)` maps one at the first free slot below
  // `limit` (nullopt: none is free there). Nullopt when neither a kept nor a fresh one is had.
  std::optional<Range> Take(std::size_t size, std::uint64_t limit,
                            const std::function<std::optional<Range>(std::uint64_t limit)>& mapFresh);
  // Keeps `range` (zeroed, at the protection a fresh mapping has) for the next owner.
  void Keep(const Range& range, std::size_t size);
  std::size_t Count();

 private:
  Unmap unmap_;
  std::mutex mutex_;
  std::size_t size_ = 0;       // the size of every kept range
  std::vector<Range> ranges_;  // by base, ascending
};

}  // namespace sim
