// The report's platform memory section: the memory's size and the allocations it refused.
#pragma once
#include "sim/report/BootReport.h"
#include "sim/report/PlatformView.h"

namespace sim {

// The phase a refusal before the first phase is booked to, as the events name it.
inline constexpr const char* kBeforeFirstPhase = "image-load";

MemoryReport MemoryOf(const PlatformView& view);

// "3 allocations refused for lack of memory, first in pci-enumeration, largest 0x1000 bytes";
// empty when none was refused.
std::string RefusalsText(const MemoryReport& memory);

}  // namespace sim
