/*
 * Finds the boot script table in a platform's memory and renders it, together with the vault's
 * copies, as report structures, text and JSON. The platform queries start from a private record
 * reached through a setting, check that the record and then the table area lie in memory, and only
 * then decode; a failed step gives an empty result and not an error. The streaming writer at the
 * end works on a raw table and needs no platform. The list, text and JSON forms share one datum
 * walker, so they agree on width and byte order.
 */
#include "sim/s3/BootScriptReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>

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
  // The bytes are copied out and not cast in place, since the address comes from a setting and
  // need not be aligned for the struct.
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

// Falls back to the DXE record when the SMM copy is out of reach or has no table address yet. With
// neither, the record returned is all zeros, and its table address of 0 makes TableArea return
// nothing.
BootScriptPrivateData ShownRecord(const PlatformView& platform) {
  std::optional<BootScriptPrivateData> record = ReadSmmCopy(platform);
  if (!record || record->TableAddress == 0) {
    record = ReadDxeRecord(platform);
  }
  return record ? *record : BootScriptPrivateData{};
}

std::span<const std::uint8_t> TableArea(const PlatformView& platform, const BootScriptPrivateData& shown) {
  // Widened to 64 bits before the multiplication so that a large page count cannot overflow. A
  // PageCount of 2 gives 8192 bytes.
  std::uint64_t areaBytes = std::uint64_t{shown.PageCount} * EFI_PAGE_SIZE;
  if (shown.TableAddress == 0 || areaBytes == 0 || !platform.ram.Contains(shown.TableAddress, areaBytes)) {
    return {};
  }
  return platform.ram.Bytes(shown.TableAddress, areaBytes);
}

// Calls `each` with every datum of the entry as a little-endian value and its width in
// bytes; with none when the data does not divide into data of the entry's width.
template <class Each>
void ForEachDatum(const BootScriptEntry& entry, Each&& each) {
  std::uint8_t bytes = BootScriptWidthBytes(entry.width);
  // A width of 0 bytes must be ruled out before the remainder is taken, as that would divide by
  // zero. Six bytes of data at width 4 yield no value at all, not one value and a tail.
  if (bytes == 0 || entry.data.size() % bytes != 0) {
    return;
  }
  for (std::size_t first = 0; first < entry.data.size(); first += bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t i = 0; i < bytes; ++i) {
      value |= std::uint64_t{entry.data[first + i]} << (8 * i);
    }
    each(value, bytes);
  }
}

// "0x" and the value in upper-case hex, two digits per byte of the datum.
void AppendDatum(std::string& out, std::uint64_t value, std::uint8_t bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "0x";
  // Runs from the highest digit to the lowest so that leading zeros are kept: 0x1F at 2 bytes
  // starts at digit 3 and becomes 0x001F.
  for (int digit = bytes * 2 - 1; digit >= 0; --digit) {
    out += kDigits[(value >> (4 * digit)) & 0xF];
  }
}

}  // namespace

std::vector<std::string> BootScriptDataValues(const BootScriptEntry& entry) {
  std::vector<std::string> values;
  ForEachDatum(entry, [&](std::uint64_t value, std::uint8_t bytes) {
    // The width is known only inside the callback, so the reservation waits for the first datum.
    if (values.empty()) values.reserve(entry.data.size() / bytes);
    AppendDatum(values.emplace_back(), value, bytes);
  });
  return values;
}

std::string BootScriptDataText(const BootScriptEntry& entry) {
  std::string text;
  ForEachDatum(entry, [&](std::uint64_t value, std::uint8_t bytes) {
    // An empty text marks the first datum. For two 4-byte data the reservation is 2 * (3 + 8) = 22
    // characters, one more than the 21 used, because the last datum has no space after it.
    if (text.empty()) {
      text.reserve(entry.data.size() / bytes * (3 + 2 * bytes));  // "0x", the digits, a space
    } else {
      text += ' ';
    }
    AppendDatum(text, value, bytes);
  });
  return text;
}

BootScriptEntryReport BootScriptEntryOf(const BootScriptEntry& entry) {
  return {entry.offset,  Hex{entry.opcode}, entry.length, entry.width, BootScriptWidthName(entry.width),
          entry.count, Hex{entry.address}, BootScriptDataValues(entry)};
}

std::vector<BootScriptEntry> BootScriptEntries(const PlatformView& platform) {
  BootScriptPrivateData shown = ShownRecord(platform);
  std::span<const std::uint8_t> area = TableArea(platform, shown);
  if (area.empty()) {
    return {};
  }
  DecodedBootScript script = shown.Locked ? DecodeBootScript(area) : DecodeOpenBootScript(area, shown.UsedLength);
  // `entries` is a member of a local, so a plain return would copy the vector; the move hands it
  // over.
  return std::move(script.entries);
}

BootScriptTableReport BootScriptTable(const PlatformView& platform, ReportDetail detail) {
  return BootScriptTable(platform, BootScriptEntries(platform), detail);
}

BootScriptTableReport BootScriptTable(const PlatformView& platform, std::span<const BootScriptEntry> entries,
                                      ReportDetail detail) {
  BootScriptPrivateData shown = ShownRecord(platform);
  BootScriptTableReport table;
  table.tableAddress = Hex{shown.TableAddress};
  table.pageCount = shown.PageCount;
  table.usedLength = shown.UsedLength;
  table.locked = shown.Locked != 0;
  // Set before the early return below, so that a text report without a table still shows a count
  // of 0.
  if (detail == ReportDetail::Text) table.entryCount = 0;
  std::span<const std::uint8_t> area = TableArea(platform, shown);
  if (area.empty()) {
    return table;
  }
  BootScriptTableHeader header;
  // TableArea gives either nothing or at least one whole page, so the header fits without a
  // further length check.
  std::memcpy(&header, area.data(), sizeof header);
  table.scriptLength = header.ScriptLength;
  // A text report lists at most kTextReportScriptEntries entries, while entryCount below still
  // gives the full number, so a shortened list can be recognised.
  const std::size_t listed =
      detail == ReportDetail::Text ? std::min(entries.size(), kTextReportScriptEntries) : entries.size();
  table.entries.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) table.entries.push_back(BootScriptEntryOf(entries[i]));
  if (detail == ReportDetail::Text) table.entryCount = entries.size();
  return table;
}

std::vector<VaultCopyReport> VaultCopies(const VaultHandler& vault) {
  std::vector<VaultCopyReport> copies;
  const auto entries = vault.Entries();
  copies.reserve(entries.size());
  for (const auto& copy : entries) {
    copies.push_back({VaultGuidText(copy.id), VaultIdName(copy.id), copy.length, copy.attributes});
  }
  return copies;
}

// The typed report is converted to JSON by the return itself, so the keys are defined with the
// report types and not here.
nlohmann::json BootScriptJson(const PlatformView& platform) { return BootScriptTable(platform); }
nlohmann::json VaultJson(const VaultHandler& vault) { return VaultCopies(vault); }
nlohmann::json BootScriptReportJson(const PlatformView& platform) {
  return {{"boot_script", BootScriptJson(platform)}, {"vault", VaultJson(platform.vault)}};
}
nlohmann::json BootScriptEntryJson(const BootScriptEntry& entry) { return BootScriptEntryOf(entry); }

DecodedBootScript WriteDecodedScriptJson(std::ostream& out, std::span<const std::uint8_t> table) {
  // The header's fields come first; entries are written as the decoder hands them over.
  const DecodedBootScript header = PeekBootScriptHeader(table);
  // When no header could be read, its fields mean nothing and null is written in their place.
  auto headerField = [&](auto value) { return header.headerRead ? nlohmann::json(value) : nlohmann::json(nullptr); };
  out << "{\n  \"bytes\": " << table.size() << ",\n  \"version\": " << headerField(header.version).dump()
      << ",\n  \"script_length\": " << headerField(header.scriptLength).dump() << ",\n  \"entries\": [";
  // Each entry written straight from its fields, in the keys of BootScriptEntryReport;
  // every value is a number or a hex or width name, so nothing needs escaping.
  bool first = true;
  fmt::memory_buffer buffer;
  auto flush = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  DecodedBootScript script = DecodeBootScript(table, [&](const BootScriptEntry& entry) {
    auto to = std::back_inserter(buffer);
    fmt::format_to(to,
                   "{}{{\"offset\": {}, \"opcode\": \"0x{:X}\", \"length\": {}, \"width\": {}, \"width_name\": \"{}\", "
                   "\"count\": {}, \"address\": \"0x{:X}\", \"data\": [",
                   first ? "\n    " : ",\n    ", entry.offset, entry.opcode, entry.length, entry.width,
                   BootScriptWidthName(entry.width), entry.count, entry.address);
    bool firstDatum = true;
    for (const std::string& value : BootScriptDataValues(entry)) {
      fmt::format_to(to, "{}\"{}\"", firstDatum ? "" : ", ", value);
      firstDatum = false;
    }
    fmt::format_to(to, "]}}");
    first = false;
    // Tested after a whole entry, so the buffer can pass 65536 bytes by up to one entry before it
    // is written out and reused.
    if (buffer.size() > (1u << 16)) flush();
  });
  // The rest must go out before the closing bracket, which is written straight to the stream and
  // would otherwise overtake it.
  flush();
  // With no entries the list closes as [] on one line. The error message is free text, so it goes
  // through the JSON library, which escapes it.
  out << (first ? "]" : "\n  ]") << ",\n  \"terminated\": " << (script.terminated ? "true" : "false")
      << ",\n  \"error\": "
      << (script.error ? nlohmann::json(script.error->message) : nlohmann::json(nullptr)).dump() << "\n}\n";
  return script;
}

}  // namespace sim
