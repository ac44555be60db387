// One boot of the platform with the driver image, phase by phase, and its report.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/BootHalted.h"
#include "sim/Platform.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/image/HostImage.h"
#include "sim/pci/PciBusDriver.h"

namespace sim {

struct BootOptions {
  Board board = DefaultBoard();
  std::string imagePath = PCISIM_DEFAULT_HOST_IMAGE;
  std::optional<std::string> untilPhase;  // stop after this phase
};

// Exit codes of a boot, as pcisim returns them.
enum class BootOutcome : int { Completed = 0, Failed = 1, BadInput = 2, Halted = 3 };

class BootSession {
 public:
  explicit BootSession(BootOptions options);
  ~BootSession();

  // Runs every phase (or up to untilPhase). Never throws for driver or platform trouble:
  // what went wrong is in the report.
  void Run();

  Platform& platform() { return *platform_; }
  HostImage* image() { return image_.get(); }
  BootOutcome Outcome() const;
  nlohmann::json Report() const;

  static const std::vector<std::string>& PhaseNames();

 private:
  bool RunPhase(const std::string& name, void (BootSession::*step)());
  void PhaseDriverEntry();
  void PhasePciEnumeration();

  BootOptions options_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<HostImage> image_;
  std::string loadError_;
  std::optional<EFI_STATUS> entryStatus_;
  std::vector<InstalledProtocol> installedByImage_;
  PciBusRun pci_;
  std::optional<BootHalted> halt_;
  std::vector<nlohmann::json> lifecycle_;
  std::size_t configLogMark_ = 0;
};

}  // namespace sim
