// A model of the PCI bus driver as it plays against EFI_PCI_PLATFORM_PROTOCOL: the policy
// once, PlatformNotify around each host bridge allocation phase, PlatformPrepController on
// entry and exit of each preparation phase of each controller, and GetPciRom per device.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Protocol/PciPlatform.h"
#include "sim/base/EventSequence.h"

namespace sim {

class Platform;

struct RomRequest {
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t vendorId = 0, deviceId = 0;
  EFI_STATUS status = 0;
  std::uint64_t romImage = 0;  // address handed out, 0 when none
  std::uint64_t romSize = 0;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

struct PlatformCall {
  enum class Kind { Notify, PrepController } kind = Kind::Notify;
  std::uint32_t phase = 0;
  std::uint32_t chipsetPhase = 0;
  std::uint8_t bus = 0, device = 0, function = 0;  // PrepController only
  EFI_STATUS status = 0;
};

struct PciBusRun {
  bool platformProtocolFound = false;
  EFI_STATUS policyStatus = 0;
  std::optional<EFI_PCI_PLATFORM_POLICY> policy;
  std::vector<PlatformCall> calls;
  std::vector<RomRequest> romRequests;
};

// Enumerates the platform's PCI I/O handles. Without EFI_PCI_PLATFORM_PROTOCOL it does what
// a real bus driver does: enumerate with its own defaults and ask nobody for option ROMs.
PciBusRun RunPciBusDriver(Platform& platform);

}  // namespace sim
