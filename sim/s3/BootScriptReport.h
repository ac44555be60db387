// The boot script and the vault as the report shows them.
//   boot_script: {table_address, page_count, used_length, script_length, locked,
//                 entries: [{offset, opcode, length, width, address, data}]}
//   vault:       [{id, name, length, attributes}]
#pragma once
#include <nlohmann/json.hpp>

#include "sim/s3/BootScriptDecoder.h"

namespace sim {

class Platform;
class VaultHandler;

// The record the script is read through: the SMM copy once it holds the table, else the
// DXE record; both found through their settings. Entries of a script still open before
// the lock are those below the used length; a closed one is decoded up to ScriptLength.
nlohmann::json BootScriptJson(Platform& platform);
nlohmann::json VaultJson(const VaultHandler& vault);
// {"boot_script": ..., "vault": ...}
nlohmann::json BootScriptReportJson(Platform& platform);

nlohmann::json BootScriptEntryJson(const BootScriptEntry& entry);
// The data of a PCI configuration write as hex values, one per datum: "0x12345678".
std::string BootScriptDataText(const BootScriptEntry& entry);

}  // namespace sim
