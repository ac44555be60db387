// Readable names of the GUIDs the platform and the driver use, for reports.
#pragma once
#include <string>

#include "Base.h"

namespace sim {

std::string GuidText(const EFI_GUID& guid);       // 8-4-4-4-12, upper case
std::string GuidName(const EFI_GUID& guid);       // known name, or the text
bool ParseGuid(const std::string& text, EFI_GUID& guid);

}  // namespace sim
