#include "sim/base/GuidNames.h"

#include <fmt/format.h>

#include <cstring>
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

}  // namespace

// Digit by digit: a report names hundreds of GUIDs, and a format string per GUID was most of the cost.
std::string GuidText(const EFI_GUID& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  std::size_t at = 0;
  auto put = [&](std::uint64_t value, int digits) {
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
  return text;
}

std::string GuidName(const EFI_GUID& guid) {
  for (const auto& [known, name] : kKnown) {
    if (std::memcmp(known, &guid, sizeof guid) == 0) {
      return name;
    }
  }
  return GuidText(guid);
}

bool ParseGuid(const std::string& text, EFI_GUID& guid) {
  std::string s = text;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return false;
  }
  std::string hex;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      continue;
    }
    char c = s[i];
    bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!isHex) {
      return false;
    }
    hex.push_back(c);
  }
  auto field = [&](std::size_t at, std::size_t digits) { return std::stoull(hex.substr(at, digits), nullptr, 16); };
  guid.Data1 = static_cast<UINT32>(field(0, 8));
  guid.Data2 = static_cast<UINT16>(field(8, 4));
  guid.Data3 = static_cast<UINT16>(field(12, 4));
  for (std::size_t i = 0; i < 8; ++i) {
    guid.Data4[i] = static_cast<UINT8>(field(16 + 2 * i, 2));
  }
  return true;
}

}  // namespace sim
