#include "sim/base/EventSequence.h"

#include <atomic>

namespace sim::detail {
namespace {

// Numbers handed to threads, a block at a time; the first block of the process starts at 1.
constexpr std::uint64_t kBlockSize = 4096;
constinit std::atomic<std::uint64_t> gNextBlock{1};

}  // namespace

void RefillEventSequence(EventSequenceBlock& block) {
  block.next = gNextBlock.fetch_add(kBlockSize, std::memory_order_relaxed);
  block.end = block.next + kBlockSize;
}

}  // namespace sim::detail
