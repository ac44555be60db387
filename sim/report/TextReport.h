// The boot report for people, rendered from the same typed report that --json writes.
#pragma once
#include <string>
#include <string_view>

#include "sim/report/BootReport.h"

namespace sim {

std::string RenderTextReport(const BootReport& report);
// The name of a status, with its value: "EFI_NOT_FOUND (0x800000000000000E)".
std::string StatusText(std::uint64_t status);

}  // namespace sim
