// Readable names of the GUIDs the platform and the driver use, for reports.
#pragma once
#include <string>
#include <string_view>

#include "Base.h"

namespace sim {

std::string GuidText(const EFI_GUID& guid);       // 8-4-4-4-12, upper case
std::string GuidName(const EFI_GUID& guid);       // known name, or the text
std::string_view KnownGuidName(const EFI_GUID& guid);  // the known name, or empty
// The same texts appended to `out`, without a string of their own.
void AppendGuidText(std::string& out, const EFI_GUID& guid);
void AppendGuidName(std::string& out, const EFI_GUID& guid);
bool ParseGuid(const std::string& text, EFI_GUID& guid);

}  // namespace sim
