#include "sim/s3/BootScriptReport.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "boot_script/BootScriptFormat.h"
#include "sim/Platform.h"
#include "sim/smm/VaultHandler.h"

namespace sim {
namespace {


// Reads a record only where it can lie: the DXE record in RAM, the SMM copy in SMRAM.
std::optional<BootScriptPrivateData> ReadDxeRecord(Platform& platform) {
  std::uint64_t address = platform.pcd().Get(ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken);
  if (address == 0 || !platform.ram().Contains(address, sizeof(BootScriptPrivateData))) {
    return std::nullopt;
  }
  BootScriptPrivateData record;
  std::memcpy(&record, platform.ram().Pointer(address), sizeof record);
  return record;
}

std::optional<BootScriptPrivateData> ReadSmmCopy(Platform& platform) {
  std::uint64_t address = platform.pcd().Get(PcdStore::DefaultTokenSpace(), SmmScriptDataAddressSettingToken);
  Smram& smram = platform.smm().smram();
  if (address == 0 || !smram.Contains(address, sizeof(BootScriptPrivateData))) {
    return std::nullopt;
  }
  SmramScope open(smram);
  BootScriptPrivateData record;
  std::memcpy(&record, reinterpret_cast<const void*>(address), sizeof record);
  return record;
}

}  // namespace

std::string BootScriptDataText(const BootScriptEntry& entry) {
  std::uint8_t bytes = BootScriptWidthBytes(entry.width);
  if (bytes == 0 || entry.data.size() % bytes != 0) {
    return {};
  }
  std::string text;
  for (std::size_t first = 0; first < entry.data.size(); first += bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t i = 0; i < bytes; ++i) {
      value |= std::uint64_t{entry.data[first + i]} << (8 * i);
    }
    text += fmt::format("{}0x{:0{}x}", text.empty() ? "" : " ", value, bytes * 2);
  }
  return text;
}

nlohmann::json BootScriptEntryJson(const BootScriptEntry& entry) {
  return {{"offset", entry.offset},   {"opcode", entry.opcode},   {"length", entry.length},
          {"width", entry.width},     {"address", entry.address}, {"data", BootScriptDataText(entry)}};
}

nlohmann::json BootScriptJson(Platform& platform) {
  std::optional<BootScriptPrivateData> record = ReadSmmCopy(platform);
  if (!record || record->TableAddress == 0) {
    record = ReadDxeRecord(platform);
  }
  BootScriptPrivateData shown{};
  if (record) {
    shown = *record;
  }
  nlohmann::json json = {{"table_address", std::uint64_t{shown.TableAddress}},
                         {"page_count", std::uint16_t{shown.PageCount}},
                         {"used_length", std::uint32_t{shown.UsedLength}},
                         {"script_length", 0},
                         {"locked", shown.Locked != 0},
                         {"entries", nlohmann::json::array()}};
  std::uint64_t areaBytes = std::uint64_t{shown.PageCount} * EFI_PAGE_SIZE;
  if (shown.TableAddress == 0 || !platform.ram().Contains(shown.TableAddress, areaBytes) || areaBytes == 0) {
    return json;
  }
  std::span<const std::uint8_t> area = platform.ram().Bytes(shown.TableAddress, areaBytes);
  BootScriptTableHeader header;
  std::memcpy(&header, area.data(), sizeof header);
  json["script_length"] = std::uint32_t{header.ScriptLength};
  DecodedBootScript script =
      shown.Locked ? DecodeBootScript(area) : DecodeOpenBootScript(area, shown.UsedLength);
  for (const auto& entry : script.entries) {
    json["entries"].push_back(BootScriptEntryJson(entry));
  }
  return json;
}

nlohmann::json VaultJson(const VaultHandler& vault) {
  nlohmann::json copies = nlohmann::json::array();
  for (const auto& copy : vault.Copies()) {
    copies.push_back({{"id", VaultGuidText(copy.id)},
                      {"name", VaultIdName(copy.id)},
                      {"length", copy.length},
                      {"attributes", copy.attributes}});
  }
  return copies;
}

nlohmann::json BootScriptReportJson(Platform& platform) {
  return {{"boot_script", BootScriptJson(platform)}, {"vault", VaultJson(platform.vault())}};
}

}  // namespace sim
