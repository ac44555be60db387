// One boot of the platform with the driver image, phase by phase, and its report.
#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/base/BootHalted.h"
#include "sim/Platform.h"
#include "sim/dispatch/Dispatcher.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/image/DriverImage.h"
#include "sim/pci/PciBusDriver.h"
#include "sim/report/BootEvents.h"
#include "sim/report/BootReport.h"
#include "sim/rom/OptionRomReport.h"
#include "sim/s3/S3ResumeCheck.h"
#include "sim/scenario/Phases.h"

namespace sim {

struct BootOptions {
  Board board = DefaultBoard();
  // Not used when the board dispatches: then the PlatformPciDxe file in its volumes is the image.
  std::string imagePath = PCISIM_DEFAULT_HOST_IMAGE;
  std::optional<std::string> untilPhase;  // stop after this phase
  // Scenario steps: the operating system overwrites the script table in reserved memory
  // while it runs; SMM code records one more write after resume.
  bool osOverwritesScriptTable = false;
  bool recordAfterResume = false;
  // Runs at the end of each phase, inside it, with the phase's name: an attack run puts the
  // operating system's (or a second CPU's) actions here.
  std::function<void(Platform&, std::string_view phase)> afterPhase;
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
  // An image's code faulted and the boot ended there (the fault is the log's last).
  bool EndedByImageFault() const { return imageFaulted_; }
  // The report, typed; Report() is its JSON form. A report for text counts its events only.
  BootReport TypedReport(ReportDetail detail = ReportDetail::Full) const;
  nlohmann::json Report() const { return TypedReport(); }

  static const std::vector<std::string>& PhaseNames();

 private:
  bool RunPhase(Phase phase, void (BootSession::*step)());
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
  std::vector<SubsystemIdReport> SubsystemIds() const;
  std::vector<std::string> OutcomeReasons(const BootReport& report) const;
  // Starts one copy of the image; returns the status, or nullopt with the reason noted when
  // the loader did not start it. `copy` names the copy in the note.
  std::optional<EFI_STATUS> StartCopy(DriverImage& image, bool inSmm, const char* copy,
                                      bool ignoreDependencies = false);
  // Starts image_ and keeps what it installed during its entry.
  void StartReportedImage(bool dispatched);
  // The shipped driver file goes into the first volume of a dispatching board that places no
  // PlatformPciDxe file; false (with loadError_ set) when it cannot.
  bool PlaceDriverFiles();
  void DispatchDrivers();
  EFI_STATUS StartDispatched(const dispatch::DriverFile& file);
  EFI_STATUS StartPlatformPcdDriver();
  std::optional<DispatchReport> DispatchOf() const;
  // A scenario step that cannot run for this image: the run ends with BootOutcome::BadInput.
  void Refuse(std::string reason);
  void Note(std::string event) { phaseEvents_.push_back(std::move(event)); }
  // A sentence of the phase that is also an event of the run, ordered at `at`.
  void Note(EventActor actor, const char* kind, std::string event, std::uint64_t at = NextEventSequence());

  BootOptions options_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<DriverImage> image_;
  std::unique_ptr<DriverImage> smmImage_;
  std::string loadError_;
  std::optional<EFI_STATUS> entryStatus_;
  std::optional<std::string> notStarted_;     // why the loader did not start the image
  std::size_t faultsNoted_ = 0;               // faults up to here are told by a phase event already
  std::vector<EFI_HANDLE> handleOrder_;       // handles in order of creation, numbered from 1
  std::vector<InstalledProtocol> installedByImage_;
  PciBusRun pci_;
  std::optional<BootHalted> halt_;
  bool imageFaulted_ = false;  // the PE image's code faulted: the boot ends there
  std::vector<HandedOutRom> handedOut_;  // one per GetPciRom answer, copied when it was given
  std::vector<PhaseReport> lifecycle_;
  std::vector<std::string> phaseEvents_;
  std::optional<std::string> stoppedAfter_;
  std::optional<std::string> refusal_;
  ConfigSnapshot configBeforeSuspend_;
  std::optional<S3ResumeResult> resume_;
  std::size_t configLogMark_ = 0;  // first configuration access of the driver's entry
  std::vector<SessionEvent> sessionEvents_;
  std::uint64_t sequenceBase_ = 0;  // the run's first event number
  ConfigSnapshot configAfterPowerOff_;
  // Dispatch: the board's driver files by file GUID text → the .ffs path; the result; the other
  // drivers it started; PlatformPciDxe's PE32 section (the SMM copy loads it too); the start
  // the boot ended in, and how.
  std::map<std::string, std::string> driverPaths_;
  std::string reportedImage_;
  std::optional<dispatch::DispatchResult> dispatch_;
  std::vector<std::unique_ptr<DriverImage>> otherDrivers_;
  std::optional<std::vector<std::uint8_t>> dispatchedPe32_;
  std::optional<EFI_GUID> endedIn_;
  std::exception_ptr dispatchEnd_;
};

}  // namespace sim
