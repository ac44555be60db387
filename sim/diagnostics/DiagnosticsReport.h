// Report pieces of the diagnostics: the POST-code trail, the debug log, a halted boot.
#pragma once
#include <nlohmann/json.hpp>

#include "sim/base/BootHalted.h"
#include "sim/chipset/Chipset.h"
#include "sim/diagnostics/DebugOutput.h"

namespace sim {

// "post_codes": every value written to port 0x80, in order, as hex text.
nlohmann::json PostCodesJson(const Chipset& chipset);
// "log": [{"level", "text"}], the level as hex text, the text as printed.
nlohmann::json LogJson(const DebugOutput& output);
// "halt": {"code", "cycle"}: the checkpoint and the display values seen after it.
nlohmann::json HaltJson(const BootHalted& halted);

}  // namespace sim
