// One boot of the platform with the driver image, phase by phase, and its report.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/base/BootHalted.h"
#include "sim/Platform.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/image/DriverImage.h"
#include "sim/pci/PciBusDriver.h"

namespace sim {

struct BootOptions {
  Board board = DefaultBoard();
  std::string imagePath = PCISIM_DEFAULT_HOST_IMAGE;
  std::optional<std::string> untilPhase;  // stop after this phase
  // Scenario steps: the operating system overwrites the script table in reserved memory
  // while it runs; SMM code records one more write after resume.
  bool osOverwritesScriptTable = false;
  bool recordAfterResume = false;
};

// What S3 resume found and did.
struct S3ResumeResult {
  std::size_t replayed = 0;  // entries executed
  struct Register {
    std::uint8_t bus = 0, device = 0, function = 0;
    std::uint16_t offset = 0;
    std::uint8_t width = 0;
    std::uint64_t beforeSuspend = 0;
    std::uint64_t afterResume = 0;
  };
  std::vector<Register> restored;    // registers the script wrote, with their values
  std::vector<Register> mismatches;  // of those, the ones not holding their value from before suspend
  std::optional<std::string> error;  // why nothing was replayed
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
  DriverImage* image() { return image_.get(); }
  BootOutcome Outcome() const;
  nlohmann::json Report() const;

  static const std::vector<std::string>& PhaseNames();

 private:
  bool RunPhase(const std::string& name, void (BootSession::*step)());
  void PhaseDriverEntry();
  void PhaseSmmImageLoad();
  void PhasePciEnumeration();
  void PhaseEndOfDxe();
  void PhaseReadyToBoot();
  void PhaseExitBootServices();
  void PhaseRuntime();
  void PhaseS3Suspend();
  void PhaseS3Resume();
  void PhaseRecordAfterResume();
  nlohmann::json SubsystemIdsJson() const;
  void Note(std::string event) { phaseEvents_.push_back(std::move(event)); }

  BootOptions options_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<DriverImage> image_;
  std::unique_ptr<DriverImage> smmImage_;
  std::string loadError_;
  std::optional<EFI_STATUS> entryStatus_;
  std::vector<InstalledProtocol> installedByImage_;
  PciBusRun pci_;
  std::optional<BootHalted> halt_;
  bool imageFaulted_ = false;  // the PE image's code faulted: the boot ends there
  std::vector<nlohmann::json> lifecycle_;
  std::vector<std::string> phaseEvents_;
  std::vector<std::uint8_t> configBeforeSuspend_;  // 256 bytes per board function
  std::optional<S3ResumeResult> resume_;
  std::size_t configLogMark_ = 0;
};

}  // namespace sim
