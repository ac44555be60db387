/*
 * Turns GUIDs into text for reports and parses that text back. A name lookup packs the GUID into
 * two integers and binary-searches a table that is built from the list of known GUIDs on first use
 * and not changed afterwards. When the search finds nothing, the name functions fall back to the
 * hexadecimal form. The appending functions do the work, and those returning a string wrap them.
 * Parsing stands apart from the table: it takes hexadecimal text, not known names.
 */
#include "sim/base/GuidNames.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "Guid/EventGroup.h"
#include "Guid/SmmCommRegionTable.h"
#include "Protocol/DebugOutput.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/PciIo.h"
#include "Protocol/PciPlatform.h"
#include "Protocol/PciRootBridgeIo.h"
#include "Protocol/PlatformPciNull.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/TokenPcd.h"

namespace sim {
namespace {

// Holds addresses, so the GUID values are read when the sorted table is built. The names are
// string literals, which lets views of them be handed out without copying.
const std::pair<const EFI_GUID*, const char*> kKnown[] = {
    {&gEfiPciPlatformProtocolGuid, "EFI_PCI_PLATFORM_PROTOCOL"},
    {&gPlatformPciNullProtocolGuid, "PlatformPciNullProtocol"},
    {&gSetupMarkerProtocolGuid, "SetupMarkerProtocol"},
    {&gEfiPciRootBridgeIoProtocolGuid, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
    {&gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
    {&gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
    {&gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"},
    {&gTokenPcdProtocolGuid, "TokenPcdProtocol"},
    {&gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"},
    {&gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"},
    {&gEfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {&gEfiSmmReadyToLockProtocolGuid, "EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {&gSmmExitBootSignalProtocolGuid, "SmmExitBootSignalProtocol"},
    {&gSmmLegacyBootSignalProtocolGuid, "SmmLegacyBootSignalProtocol"},
    {&gDebugOutputProtocolGuid, "DebugOutputProtocol"},
    {&gEfiEventReadyToBootGuid, "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {&gSmmCommRegionTableGuid, "SmmCommRegionTable"},
};

// A GUID as two numbers, the order of the lookup table.
struct GuidKey {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  // Compares low first, then high. The default also supplies the equality that the lookup needs
  // after its search.
  auto operator<=>(const GuidKey&) const = default;
};

// Copies the bytes as they lie in memory, so the order follows the machine's byte order and not
// the printed text. That is enough for searching, as long as table and query keys are both made
// here. memcpy avoids alignment and aliasing trouble.
GuidKey KeyOf(const EFI_GUID& guid) {
  GuidKey key;
  std::memcpy(&key.low, &guid, sizeof key.low);
  std::memcpy(&key.high, reinterpret_cast<const std::uint8_t*>(&guid) + sizeof key.low, sizeof key.high);
  return key;
}

// The known names sorted by GUID (stable: of two equal GUIDs the first listed names it). A
// dependency text names a GUID per instruction, and comparing each against every known one
// was a good part of that cost.
struct KnownEntry {
  GuidKey key;
  std::string_view name;
};
using KnownTable = std::array<KnownEntry, std::size(kKnown)>;

const KnownTable& SortedKnown() {
  // Built once, on the first call; C++ makes concurrent first calls wait for it.
  static const KnownTable table = [] {
    KnownTable sorted;
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = {KeyOf(*kKnown[i].first), kKnown[i].second};
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const KnownEntry& a, const KnownEntry& b) { return a.key < b.key; });
    return sorted;
  }();
  return table;
}

}  // namespace

// Digit by digit: a report names hundreds of GUIDs, and a format string per GUID was most of the cost.
void AppendGuidText(std::string& out, const EFI_GUID& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t start = out.size();
  // Fills all 36 places with dashes, so the code below writes only digits and steps over a dash
  // with ++at. Text already in the string stays.
  out.resize(start + 36, '-');
  char* text = out.data() + start;
  std::size_t at = 0;
  auto put = [&](std::uint64_t value, int digits) {
    // Highest digit first, with leading zeros kept: 0x1A in 8 digits gives 0000001A.
    for (int i = digits - 1; i >= 0; --i) text[at++] = kDigits[(value >> (4 * i)) & 0xF];
  };
  put(g.Data1, 8);
  ++at;
  put(g.Data2, 4);
  ++at;
  put(g.Data3, 4);
  ++at;
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
}

std::string GuidText(const EFI_GUID& guid) {
  std::string text;
  AppendGuidText(text, guid);
  return text;
}

std::string_view KnownGuidName(const EFI_GUID& guid) {
  const KnownTable& table = SortedKnown();
  const GuidKey key = KeyOf(guid);
  auto found = std::lower_bound(table.begin(), table.end(), key,
                                [](const KnownEntry& entry, const GuidKey& k) { return entry.key < k; });
  // lower_bound yields the first entry not below the key, which may be a different GUID or the
  // end, hence both tests.
  if (found == table.end() || found->key != key) return {};
  return found->name;
}

void AppendGuidName(std::string& out, const EFI_GUID& guid) {
  if (std::string_view name = KnownGuidName(guid); !name.empty()) {
    out += name;
    return;
  }
  AppendGuidText(out, guid);
}

std::string GuidName(const EFI_GUID& guid) {
  std::string text;
  AppendGuidName(text, guid);
  return text;
}

// Accepts the 36-character form, bare or in a pair of braces, in either letter case. On failure
// the caller's GUID is left untouched, since it is written only after every digit has passed.
bool ParseGuid(const std::string& text, EFI_GUID& guid) {
  std::string_view s = text;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return false;
  }
  // The 32 hex digits, dashes skipped, read without building strings (this runs for every
  // PCD seed of every platform).
  std::array<std::uint8_t, 32> digits{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      continue;
    }
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Cannot overrun: 36 characters less the 4 dash positions leave exactly 32 digits.
      digits[count++] = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digits[count++] = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digits[count++] = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  auto field = [&](std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Each digit shifts the earlier ones up by four bits: 1, A, 2, B gives 0x1A2B.
    for (std::size_t i = at; i < at + width; ++i) value = value << 4 | digits[i];
    return value;
  };
  guid.Data1 = static_cast<UINT32>(field(0, 8));
  guid.Data2 = static_cast<UINT16>(field(8, 4));
  guid.Data3 = static_cast<UINT16>(field(12, 4));
  for (std::size_t i = 0; i < 8; ++i) {
    // The last eight bytes start at digit 16, two digits each: byte 2 comes from digits 20 and 21,
    // byte 7 from 30 and 31.
    guid.Data4[i] = static_cast<UINT8>(field(16 + 2 * i, 2));
  }
  return true;
}

}  // namespace sim
