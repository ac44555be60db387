#include "sim/base/EventSequence.h"

#include <atomic>

namespace sim {
namespace {

// Shared by every platform of the process; platforms on other threads only leave gaps.
constinit std::atomic<std::uint64_t> gNextSequence{1};

}  // namespace

std::uint64_t NextEventSequence() { return gNextSequence.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t PeekEventSequence() { return gNextSequence.load(std::memory_order_relaxed); }

}  // namespace sim
