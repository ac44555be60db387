// The boot script and the vault as the report shows them (sim/report/BootReport.h).
#pragma once
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/report/BootReport.h"
#include "sim/report/PlatformView.h"
#include "sim/s3/BootScriptDecoder.h"

namespace sim {

class VaultHandler;

// The table as the record it is read through describes it: the SMM copy once it holds the
// table, else the DXE record; both found through their settings. Entries of a script still
// open before the lock are those below the used length; a closed one is decoded up to
// ScriptLength.
BootScriptTableReport BootScriptTable(const PlatformView& platform, ReportDetail detail = ReportDetail::Full);
// The decoded entries alone, in table order (empty while there is no table).
std::vector<BootScriptEntry> BootScriptEntries(const PlatformView& platform);
// The same table with `entries` as BootScriptEntries(platform) gave them, for a report that
// reads the entries for more than the table and decodes them once.
BootScriptTableReport BootScriptTable(const PlatformView& platform, std::span<const BootScriptEntry> entries,
                                      ReportDetail detail);
std::vector<VaultCopyReport> VaultCopies(const VaultHandler& vault);

BootScriptEntryReport BootScriptEntryOf(const BootScriptEntry& entry);
// The data of a PCI configuration write as hex values, one per datum, as wide as the datum:
// "0x0000ABCD"; the text form joins them with spaces.
std::vector<std::string> BootScriptDataValues(const BootScriptEntry& entry);
std::string BootScriptDataText(const BootScriptEntry& entry);

// `pcisim decode-script --json`: the decoded table written to `out` entry by entry, in
// memory that does not grow with the table. Returns what the decoder found (no entries kept).
DecodedBootScript WriteDecodedScriptJson(std::ostream& out, std::span<const std::uint8_t> table);

// JSON forms of the same, for tools and tests.
nlohmann::json BootScriptJson(const PlatformView& platform);
nlohmann::json VaultJson(const VaultHandler& vault);
nlohmann::json BootScriptReportJson(const PlatformView& platform);  // {"boot_script", "vault"}
nlohmann::json BootScriptEntryJson(const BootScriptEntry& entry);

}  // namespace sim
