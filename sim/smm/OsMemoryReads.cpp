/*
 * Copies memory for SMM handlers while keeping a stack of frames, one per live Call, that lists
 * the ranges read so far. Read compares a new range with those in the innermost frame before it
 * copies.
 */
#include "sim/smm/OsMemoryReads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {

OsMemoryReads::Call::Call(OsMemoryReads& reads, std::string handler) : reads_(reads) {
  reads_.frames_.push_back({std::move(handler), {}});
}

OsMemoryReads::Call::~Call() { reads_.frames_.pop_back(); }

void OsMemoryReads::Read(std::uint64_t address, void* into, std::uint64_t length) {
  if (length == 0) {
    return;
  }
  if (!frames_.empty()) {
    Frame& frame = frames_.back();
    // The racer runs before the copy, so the bytes it changes are the ones this read returns.
    if (!frame.reads.empty() && racer_) {
      racer_(address, length);
    }
    for (const Range& earlier : frame.reads) {
      const std::uint64_t start = std::max(earlier.address, address);
      // Bytes 0x1000-0x100F, then 16 from 0x1008, overlap from 0x1008 to 0x1010; ranges that
      // merely touch give start == end.
      const std::uint64_t end = std::min(earlier.address + earlier.length, address + length);
      if (start < end) {
        faults_.Record("double-fetch",
                       fmt::format("{} read 0x{:X} (offset 0x{:X} of the {} bytes it read at 0x{:X}) a second time in "
                                   "one call; a second processor may have changed it in between",
                                   frame.handler, start, start - earlier.address, earlier.length, earlier.address));
        break;
      }
    }
    frame.reads.push_back({address, length});
  }
  std::memcpy(into, reinterpret_cast<const void*>(address), length);
}

}  // namespace sim
