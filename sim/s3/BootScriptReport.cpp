#include "sim/s3/BootScriptReport.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "boot_script/BootScriptFormat.h"
#include "sim/smm/VaultHandler.h"

namespace sim {
namespace {

// Reads a record only where it can lie: the DXE record in RAM, the SMM copy in SMRAM.
std::optional<BootScriptPrivateData> ReadDxeRecord(const PlatformView& platform) {
  std::uint64_t address = platform.pcd.Get(ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken);
  if (address == 0 || !platform.ram.Contains(address, sizeof(BootScriptPrivateData))) {
    return std::nullopt;
  }
  BootScriptPrivateData record;
  std::memcpy(&record, platform.ram.Pointer(address), sizeof record);
  return record;
}

std::optional<BootScriptPrivateData> ReadSmmCopy(const PlatformView& platform) {
  std::uint64_t address = platform.pcd.Get(PcdStore::DefaultTokenSpace(), SmmScriptDataAddressSettingToken);
  if (address == 0 || !platform.smram.Contains(address, sizeof(BootScriptPrivateData))) {
    return std::nullopt;
  }
  BootScriptPrivateData record;
  std::memcpy(&record, platform.smram.HostView(address, sizeof record).data(), sizeof record);
  return record;
}

BootScriptPrivateData ShownRecord(const PlatformView& platform) {
  std::optional<BootScriptPrivateData> record = ReadSmmCopy(platform);
  if (!record || record->TableAddress == 0) {
    record = ReadDxeRecord(platform);
  }
  return record ? *record : BootScriptPrivateData{};
}

std::span<const std::uint8_t> TableArea(const PlatformView& platform, const BootScriptPrivateData& shown) {
  std::uint64_t areaBytes = std::uint64_t{shown.PageCount} * EFI_PAGE_SIZE;
  if (shown.TableAddress == 0 || areaBytes == 0 || !platform.ram.Contains(shown.TableAddress, areaBytes)) {
    return {};
  }
  return platform.ram.Bytes(shown.TableAddress, areaBytes);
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

BootScriptEntryReport BootScriptEntryOf(const BootScriptEntry& entry) {
  return {entry.offset, entry.opcode, entry.length, entry.width, entry.address, BootScriptDataText(entry)};
}

std::vector<BootScriptEntry> BootScriptEntries(const PlatformView& platform) {
  BootScriptPrivateData shown = ShownRecord(platform);
  std::span<const std::uint8_t> area = TableArea(platform, shown);
  if (area.empty()) {
    return {};
  }
  DecodedBootScript script = shown.Locked ? DecodeBootScript(area) : DecodeOpenBootScript(area, shown.UsedLength);
  return std::move(script.entries);
}

BootScriptTableReport BootScriptTable(const PlatformView& platform) {
  BootScriptPrivateData shown = ShownRecord(platform);
  BootScriptTableReport table;
  table.tableAddress = shown.TableAddress;
  table.pageCount = shown.PageCount;
  table.usedLength = shown.UsedLength;
  table.locked = shown.Locked != 0;
  std::span<const std::uint8_t> area = TableArea(platform, shown);
  if (area.empty()) {
    return table;
  }
  BootScriptTableHeader header;
  std::memcpy(&header, area.data(), sizeof header);
  table.scriptLength = header.ScriptLength;
  for (const auto& entry : BootScriptEntries(platform)) {
    table.entries.push_back(BootScriptEntryOf(entry));
  }
  return table;
}

std::vector<VaultCopyReport> VaultCopies(const VaultHandler& vault) {
  std::vector<VaultCopyReport> copies;
  for (const auto& copy : vault.Copies()) {
    copies.push_back({VaultGuidText(copy.id), VaultIdName(copy.id), copy.length, copy.attributes});
  }
  return copies;
}

nlohmann::json BootScriptJson(const PlatformView& platform) { return BootScriptTable(platform); }
nlohmann::json VaultJson(const VaultHandler& vault) { return VaultCopies(vault); }
nlohmann::json BootScriptReportJson(const PlatformView& platform) {
  return {{"boot_script", BootScriptJson(platform)}, {"vault", VaultJson(platform.vault)}};
}
nlohmann::json BootScriptEntryJson(const BootScriptEntry& entry) { return BootScriptEntryOf(entry); }

}  // namespace sim
