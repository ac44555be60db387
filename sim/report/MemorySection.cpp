/*
 * Copies the platform's memory size and its record of refused allocations into the report
 * structure, and words the refusals as one line for the text report.
 */
#include "sim/report/MemorySection.h"

#include <fmt/format.h>

namespace sim {

MemoryReport MemoryOf(const PlatformView& view) {
  MemoryReport memory;
  memory.size = view.board.memorySize;
  const MemoryRefusals& refusals = view.memory.Refusals();
  memory.refusedAllocations.count = refusals.count;
  // The first phase is filled in only once something was refused; an empty name then stands for a
  // refusal before any phase began.
  if (refusals.count > 0) {
    memory.refusedAllocations.firstPhase = refusals.firstPhase.empty() ? kBeforeFirstPhase : refusals.firstPhase;
  }
  memory.refusedAllocations.largestBytes = refusals.largestBytes;
  return memory;
}

std::string RefusalsText(const MemoryReport& memory) {
  const RefusedAllocationsReport& refused = memory.refusedAllocations;
  if (refused.count == 0) return {};
  return fmt::format("{} allocation{} refused for lack of memory, first in {}, largest 0x{:X} bytes", refused.count,
                     refused.count == 1 ? "" : "s", refused.firstPhase.value_or(kBeforeFirstPhase),
                     refused.largestBytes.value);
}

}  // namespace sim
