// Report pieces of the diagnostics: the POST-code trail, the debug log, a halted boot.
#pragma once
#include <string>
#include <vector>

#include "sim/base/BootHalted.h"
#include "sim/chipset/Chipset.h"
#include "sim/diagnostics/DebugOutput.h"
#include "sim/report/BootReport.h"

namespace sim {

// Every value written to port 0x80, in order, as hex text.
std::vector<std::string> PostCodes(const Chipset& chipset);
// The log as printed, the level as hex text.
std::vector<LogEntryReport> LogEntries(const DebugOutput& output);
// The names of the set bits of a print level, joined by '|': "AMD_S3", "ERROR|INFO", "bit 12".
std::string LogLevelName(std::uint64_t level);
// The checkpoint and the display values seen after it.
HaltReport HaltOf(const BootHalted& halted);

}  // namespace sim
