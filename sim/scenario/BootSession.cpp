/*
 * Boots one simulated board through an ordered list of phases and gathers what happened into a
 * report. Run builds the platform, loads the image or leaves that to the dispatcher, and hands
 * each phase to RunPhase, which ends the sequence on a halt, an image fault, a refusal or the
 * requested last phase. Phases pass state on through members: the log mark from driver entry, the
 * snapshots from suspend and the resume result are read by later phases or by the report.
 * TypedReport also works for a boot that ended early.
 */
#include "sim/scenario/BootSession.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <cstring>

#include "boot_script/BootScriptFormat.h"
#include "Guid/EventGroup.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/TokenPcd.h"
#include "sim/amd_s3/AmdS3Report.h"
#include "sim/base/InputFile.h"
#include "sim/diagnostics/DiagnosticsReport.h"
#include "sim/dispatch/PlatformDriverFiles.h"
#include "sim/dispatch/ShippedDriverFile.h"
#include "sim/fv/VolumeParser.h"
#include "sim/image/FfsImage.h"
#include "sim/image/DriverStateView.h"
#include "sim/image/CallIntoImage.h"
#include "sim/base/GuidNames.h"
#include "sim/report/MemorySection.h"
#include "sim/report/TextReport.h"
#include "sim/rom/OptionRomReport.h"
#include "sim/s3/BootScriptExecutor.h"
#include "sim/s3/BootScriptReport.h"
#include "sim/s3/S3ResumeCheck.h"

namespace sim {
namespace {

// A status inside a sentence: its name, or its value when it has none.
std::string Said(EFI_STATUS status) {
  std::string name = StatusName(status);
  return name == "unknown" ? HexText(status) : name;
}
// Comparing raw memory is enough because EFI_GUID has 16 bytes and no padding between its members.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsPlatformPciDxe(const dispatch::DriverFile& file) {
  return SameGuid(file.name, dispatch::kPlatformPciDxeFileGuid);
}
std::string ProtocolLabel(const EFI_GUID& guid) {
  std::string name = GuidName(guid);
  std::string text = GuidText(guid);
  // When name and text are equal the GUID has no name, and printing both would show the same text
  // twice.
  return name == text ? text : fmt::format("{} {{{}}}", name, text);
}

}  // namespace

const std::vector<std::string>& BootSession::PhaseNames() {
  // Built once on first use; the returned reference stays valid for the rest of the program.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [phase, name] : kPhaseNames) out.emplace_back(name);
    return out;
  }();
  return names;
}

BootSession::BootSession(BootOptions options) : options_(std::move(options)) {}

// The resets are written out so that their order does not depend on the order in which the members
// are declared.
BootSession::~BootSession() {
  // The images' code must stay mapped while the platform may still call into it.
  platform_.reset();
  otherDrivers_.clear();
  smmImage_.reset();
  image_.reset();
}

// Runs one phase, records it and tells whether the next one may run. A phase that halts or faults
// still enters the lifecycle with the events it produced; only a call made after the boot has
// already ended leaves no record.
bool BootSession::RunPhase(Phase phase, void (BootSession::*step)()) {
  if (halt_ || imageFaulted_ || refusal_ || !loadError_.empty()) {
    return false;
  }
  const std::string name(PhaseName(phase));
  platform_->memory().SetPhase(name);
  // The fault count and event number taken here mark where the phase begins, so that it is
  // credited only with what it adds. Numbers are relative to this run: a base of 100 and a next
  // number of 107 give 7.
  std::size_t faultsBefore = platform_->faults().All().size();
  const std::uint64_t firstSequence = PeekEventSequence() - sequenceBase_;
  phaseEvents_.clear();
  try {
    (this->*step)();
    // The hook runs inside the try, so a halt or image fault raised from it ends the boot just as
    // one from the step would. It is skipped when the step itself threw.
    if (options_.afterPhase) options_.afterPhase(*platform_, name);
  } catch (const ImageFault&) {
    imageFaulted_ = true;  // already in the fault log
  } catch (const BootHalted& halted) {
    halt_ = halted;
    Note(EventActor::Chipset, "halt", fmt::format("halted on checkpoint 0x{:X}", halted.code));
  }
  PhaseReport report{name, phaseEvents_, VaultCopies(platform_->vault()), firstSequence,
                     PeekEventSequence() - sequenceBase_};
  const auto& faults = platform_->faults().All();
  // Starting at the larger mark skips faults that StartCopy has already told in a note. With 2
  // faults before the phase and 3 noted, the listing starts at index 3, the fourth fault.
  for (std::size_t i = std::max(faultsBefore, faultsNoted_); i < faults.size(); ++i) {
    report.events.push_back(fmt::format("fault {}: {}", faults[i].kind, faults[i].detail));
  }
  lifecycle_.push_back(std::move(report));
  if (halt_ || imageFaulted_ || refusal_) {
    return false;
  }
  // Reached only when the boot could go on, so stoppedAfter_ stays empty for a phase that halted,
  // faulted or was refused.
  if (options_.untilPhase && *options_.untilPhase == name) {
    stoppedAfter_ = name;
    return false;
  }
  return true;
}

// Ends the boot after the current step, since RunPhase tests refusal_ once the step is back. It
// does not throw, so the step must return by itself after calling it.
void BootSession::Refuse(std::string reason) {
  Note(reason);
  refusal_ = std::move(reason);
}

// Keeps the event with its actor, kind and sequence number, then hands the text to the
// one-argument overload. The copy into sessionEvents_ has to come first because the text is moved
// away afterwards.
void BootSession::Note(EventActor actor, const char* kind, std::string event, std::uint64_t at) {
  sessionEvents_.push_back({actor, kind, event, std::string_view(kind) == "halt", at});  // a halt is a fault
  Note(std::move(event));
}

void BootSession::Run() {
  // Read before the platform is built, so that events raised while it is set up are numbered after
  // the base.
  sequenceBase_ = PeekEventSequence();
  reportedImage_ = options_.imagePath;
  // The driver files must be placed before the platform is constructed, because it is built from
  // the same board configuration they are added to.
  if (options_.board.dispatch && !PlaceDriverFiles()) {
    return;
  }
  platform_ = std::make_unique<Platform>(options_.board);
  // A dispatching board's image is loaded by the dispatcher, in the driver-entry phase.
  if (!options_.board.dispatch) {
    image_ = LoadDriverImage(*platform_, options_.imagePath, loadError_);
    if (!image_) {
      return;
    }
  }
  using Step = void (BootSession::*)();
  // The table's order is the boot's order, and later steps rely on it: the resume compares with
  // snapshots taken at suspend, and the suspend captures what the driver programmed before it.
  const std::pair<Phase, Step> phases[] = {
      {Phase::DriverEntry, &BootSession::PhaseDriverEntry},
      {Phase::SmmImageLoad, &BootSession::PhaseSmmImageLoad},
      {Phase::PciEnumeration, &BootSession::PhasePciEnumeration},
      {Phase::EndOfDxe, &BootSession::PhaseEndOfDxe},
      {Phase::ReadyToBoot, &BootSession::PhaseReadyToBoot},
      {Phase::ExitBootServices, &BootSession::PhaseExitBootServices},
      {Phase::Runtime, &BootSession::PhaseRuntime},
      {Phase::S3Suspend, &BootSession::PhaseS3Suspend},
      {Phase::S3Resume, &BootSession::PhaseS3Resume},
      {Phase::RecordAfterResume, &BootSession::PhaseRecordAfterResume},
  };
  lifecycle_.reserve(std::size(phases));
  for (const auto& [phase, step] : phases) {
    // The optional step stands last in the table, so leaving the loop is enough to skip it.
    if (phase == Phase::RecordAfterResume && !options_.recordAfterResume) {
      break;
    }
    if (!RunPhase(phase, step)) {
      break;
    }
  }
}

// Starts a loaded image, in SMM if asked, and returns its entry status, or nothing when the loader
// refused before the entry point ran. Callers must keep the two apart: an error status means the
// driver ran and failed, while an empty result has already been noted here and its reason kept for
// the report.
std::optional<EFI_STATUS> BootSession::StartCopy(DriverImage& image, bool inSmm, const char* copy,
                                                  bool ignoreDependencies) {
  const std::size_t faultsBefore = platform_->faults().All().size();
  // Drawn before the start, so that the entry event is numbered ahead of whatever the image does
  // while it runs.
  const std::uint64_t at = NextEventSequence();
  EFI_STATUS status = EFI_SUCCESS;
  if (inSmm) {
    platform_->smm().RunInSmm([&] { status = image.Start(ignoreDependencies); });
  } else {
    status = image.Start(ignoreDependencies);
  }
  if (image.Started()) {
    Note(inSmm ? EventActor::Smm : EventActor::Dxe, inSmm ? "smm-image-entry" : "driver-entry",
         fmt::format("{} started{}: _ModuleEntryPoint returned {}", copy, inSmm ? " inside SMM" : "",
                     StatusText(status)), at);
    return status;
  }
  // The loader refused before the entry point: say why, once, instead of an entry status.
  const auto& faults = platform_->faults().All();
  // The first fault added by this attempt gives the reason; if it added none, the loader's status
  // has to serve.
  std::string why = faults.size() > faultsBefore ? faults[faultsBefore].detail
                                                 : fmt::format("the loader answered {}", StatusText(status));
  Note(fmt::format("{} not started: {}", copy, why));
  // Marks the faults so far as told, so that RunPhase does not list them a second time.
  faultsNoted_ = faults.size();
  // The first refusal is kept: when the image and its SMM copy are both refused, the report gives
  // the reason of the one tried first.
  if (!notStarted_) notStarted_ = why;
  return std::nullopt;
}

// Starts the image under report and finds the protocols it installed by sequence number. If the
// last installation before the start was number 12, those from 13 on are credited to the image.
// This relies on Installed() listing the newest last.
void BootSession::StartReportedImage(bool dispatched) {
  auto before = platform_->handles().Installed();
  std::uint64_t lastSequence = before.empty() ? 0 : before.back().sequence;
  // The dispatcher has checked the file's own expression; a direct start checks the loader's.
  entryStatus_ = StartCopy(*image_, false, "the image", dispatched);
  for (const auto& installed : platform_->handles().Installed()) {
    if (installed.sequence > lastSequence) {
      installedByImage_.push_back(installed);
    }
  }
}

void BootSession::PhaseDriverEntry() {
  // Marks the end of the configuration log before a driver has run. The reported writes, the
  // subsystem IDs and the record after resume all start from here and so leave out what the log
  // held earlier.
  configLogMark_ = platform_->chipset().ConfigLog().size();
  if (options_.board.dispatch) {
    DispatchDrivers();
  } else {
    StartReportedImage(false);
  }
  // Handles are kept in order of first appearance, which later gives them their numbers in the
  // report. A handle that carries several protocols is added once.
  for (const auto& installed : platform_->handles().Installed()) {
    if (std::find(handleOrder_.begin(), handleOrder_.end(), installed.handle) == handleOrder_.end()) {
      handleOrder_.push_back(installed.handle);
    }
  }
  // Volumes the board holds back appear now, after the driver's first scan.
  platform_->InstallLateFirmwareVolumes();
}

// Maps the GUID of each readable driver file to its path and makes sure that a PlatformPciDxe file
// is among them, adding the shipped one when the board names none. On false, loadError_ is set and
// Run stops before a platform exists.
bool BootSession::PlaceDriverFiles() {
  Board& board = options_.board;
  for (const DriverFileConfig& driver : board.drivers) {
    dispatch::FfsRead read = dispatch::ReadFfsFile(driver.bytes, driver.ffs);
    // If two files share a GUID, try_emplace keeps the path of the first. A file that cannot be
    // read is passed over here without an error.
    if (read.Ok()) driverPaths_.try_emplace(GuidText(read.file.name), driver.ffs);
  }
  const std::string shipped = GuidText(dispatch::kPlatformPciDxeFileGuid);
  if (!driverPaths_.contains(shipped)) {
#ifdef PCISIM_DEFAULT_DRIVER_FFS
    const std::string path = PCISIM_DEFAULT_DRIVER_FFS;
    const std::string why = "the board dispatches (\"dispatch\": true) and places no PlatformPciDxe file, so the "
                            "shipped driver file goes into its first volume, but ";
    // Tested before the other two conditions, because front() on an empty list is undefined.
    if (board.firmwareVolumes.empty()) {
      loadError_ = why + "the board has no firmware volume";
      return false;
    }
    if (board.firmwareVolumes.front().imagePath) {
      loadError_ = why + "its first volume is read from a firmware image file, which the board does not rewrite";
      return false;
    }
    if (board.firmwareVolumes.front().installAfterEntry) {
      loadError_ = why + "its first volume is installed after the driver entry, when the dispatch has ended";
      return false;
    }
    InputFile file = ReadInputFile(path, "driver file", dispatch::kDriverFileMaxBytes);
    if (!file.Ok()) {
      loadError_ = why + file.error;
      return false;
    }
    // The file is parsed once before it is added, so that an unreadable one stops the boot here
    // with its reason and not later during the dispatch.
    if (dispatch::FfsRead read = dispatch::ReadFfsFile(file.bytes, path); !read.Ok()) {
      loadError_ = why + read.error;
      return false;
    }
    // Index 0 is the first volume, the one checked above. The bytes are moved out, so `file` must
    // not be read after this line.
    board.drivers.push_back({path, 0, std::move(file.bytes)});
    driverPaths_.emplace(shipped, path);
#else
    loadError_ = "the board dispatches (\"dispatch\": true) and places no PlatformPciDxe file, and this build made "
                 "no shipped PlatformPciDxe.ffs (the PE32+ image is not built: PCISIM_BUILD_PE=OFF, or no clang "
                 "and lld-link)";
    return false;
#endif
  }
  // Both ways of getting here have put the shipped GUID into the map, so at() finds it.
  reportedImage_ = driverPaths_.at(shipped);
  return true;
}

// The driver files of every installed volume, in volume order, dispatched over the installed
// protocols. A halt or a fault inside a start ends the dispatch there, and the boot after it.
void BootSession::DispatchDrivers() {
  std::vector<dispatch::DriverFile> files;
  auto& volumes = platform_->volumes();
  for (std::size_t i = 0; i < volumes.Count(); ++i) {
    fv::ParsedVolume parsed = fv::ParseVolume(volumes.At(i).image);
    if (!parsed.Ok()) continue;  // installed volumes parse; one damaged since holds nothing to start
    for (dispatch::DriverFile& file : dispatch::DriverFilesIn(parsed, "volume " + volumes.At(i).name)) {
      // The first PE32 section found is copied for PhaseSmmImageLoad, because `files` is local and
      // gone by then. The copy must be made before the file is moved into the list.
      if (IsPlatformPciDxe(file) && !dispatchedPe32_) dispatchedPe32_ = file.pe32;
      files.push_back(std::move(file));
    }
  }
  dispatch::DispatchHooks hooks;
  hooks.installed = [&](const EFI_GUID& guid) {
    VOID* found = nullptr;
    return platform_->handles().LocateProtocol(guid, nullptr, &found) == EFI_SUCCESS;
  };
  hooks.platformStarts = [](const dispatch::DriverFile& file) { return dispatch::IsPlatformDriverFile(file); };
  // A halt or fault is caught here and held in dispatchEnd_, so that it does not unwind through
  // the dispatcher. The `stopped` hook then tells the dispatcher to end, and the exception travels
  // on to RunPhase afterwards.
  hooks.start = [&](const dispatch::DriverFile& file) -> EFI_STATUS {
    try {
      return StartDispatched(file);
    } catch (const BootHalted&) {
      dispatchEnd_ = std::current_exception();
    } catch (const ImageFault&) {
      dispatchEnd_ = std::current_exception();
    }
    // Remembered so that DispatchOf can give this file a reason in place of the EFI_ABORTED
    // returned below.
    endedIn_ = file.name;
    return EFI_ABORTED;  // not reported: the start did not return
  };
  hooks.stopped = [&] { return dispatchEnd_ != nullptr; };
  dispatch_ = dispatch::Dispatch(files, hooks);
  // Thrown again only after dispatch_ has been assigned, so that the report still shows how far
  // the dispatch came.
  if (dispatchEnd_) {
    std::rethrow_exception(dispatchEnd_);
  }
}

// Starts one file in one of three ways: the platform's PCD driver runs as built-in code,
// PlatformPciDxe becomes the image under report, and other files are loaded and kept in
// otherDrivers_. A file that does not load answers EFI_LOAD_ERROR, one refused by the loader
// EFI_NOT_STARTED.
EFI_STATUS BootSession::StartDispatched(const dispatch::DriverFile& file) {
  if (dispatch::IsPlatformDriverFile(file)) {
    return StartPlatformPcdDriver();
  }
  auto path = driverPaths_.find(GuidText(file.name));
  // A file with no path in driverPaths_ is known only by its origin, which then serves as its
  // name.
  const std::string name = path != driverPaths_.end() ? path->second : file.origin;
  std::string error;
  // The linker map beside the .ffs, as beside the .efi, names the image's data.
  auto image = LoadPe32Section(*platform_, *file.pe32, name, std::filesystem::path(name).replace_extension(".map"),
                               error);
  if (!image) {
    platform_->faults().Record("dispatch-load", file.origin + ": " + error);
    return EFI_LOAD_ERROR;
  }
  if (IsPlatformPciDxe(file)) {
    // Owned by the session before it starts, since StartReportedImage works on image_ and the code
    // must stay loaded even if the start throws.
    image_ = std::move(image);
    StartReportedImage(true);
    return entryStatus_.value_or(EFI_NOT_STARTED);
  }
  // Stored before the start for the same reason; the vector holds pointers, so `other` stays valid
  // when more drivers are added.
  DriverImage& other = *otherDrivers_.emplace_back(std::move(image));
  const std::string label = "driver " + (file.userInterface.empty() ? GuidText(file.name) : file.userInterface);
  return StartCopy(other, false, label.c_str(), true).value_or(EFI_NOT_STARTED);
}

// The platform's own PCD driver: the settings store's two protocols, each unless installed.
EFI_STATUS BootSession::StartPlatformPcdDriver() {
  // A null handle asks the first installation to create one. The second protocol then joins it on
  // the same handle.
  EFI_HANDLE handle = nullptr;
  std::vector<std::string> installed;
  const std::pair<const EFI_GUID*, void*> protocols[] = {{&gEfiPcdProtocolGuid, platform_->pcd().PiProtocol()},
                                                          {&gTokenPcdProtocolGuid, platform_->pcd().TokenProtocol()}};
  for (const auto& [guid, interface] : protocols) {
    VOID* found = nullptr;
    // A protocol that another driver installed earlier is left in place, so there are not two
    // providers of the same one.
    if (platform_->handles().LocateProtocol(*guid, nullptr, &found) == EFI_SUCCESS) continue;
    EFI_STATUS status = platform_->handles().InstallProtocolInterface(&handle, *guid, interface);
    if (EFI_ERROR(status)) {
      Note(fmt::format("the platform's PCD driver could not install {} ({})", GuidName(*guid), Said(status)));
      return status;
    }
    installed.push_back(GuidName(*guid));
  }
  Note(installed.empty() ? std::string("the platform's PCD driver started: both PCD protocols were installed already")
                         : fmt::format("the platform's PCD driver started: installed {}", fmt::join(installed, ", ")));
  return EFI_SUCCESS;
}

// The same image is loaded a second time with the CPU in SMM, as the SMM dispatcher would.
void BootSession::PhaseSmmImageLoad() {
  if (!platform_->Has(BoardComponent::SmmImage)) {
    Note("the board loads no SMM copy of the image");
    return;
  }
  std::string error;
  if (options_.board.dispatch) {
    // The SMM copy keeps its own start: the PE32 section of the PlatformPciDxe file, whatever
    // the DXE dispatch made of it.
    if (!dispatchedPe32_) {
      Note("no PlatformPciDxe file with a PE32 section in the installed volumes: no SMM copy to load");
      return;
    }
    smmImage_ = LoadPe32Section(*platform_, *dispatchedPe32_, reportedImage_,
                                std::filesystem::path(reportedImage_).replace_extension(".map"), error,
                                ImagePlacement::Smram);
  } else {
    smmImage_ = LoadDriverImage(*platform_, options_.imagePath, error, ImagePlacement::Smram);
  }
  // A failed load becomes a recorded fault and the phase returns normally. The boot goes on
  // without an SMM copy, but the fault keeps Outcome from answering Completed.
  if (!smmImage_) {
    platform_->faults().Record("smm-image-load", error);
    return;
  }
  (void)StartCopy(*smmImage_, true, "the SMM copy of the image");
}

void BootSession::PhasePciEnumeration() {
  pci_ = RunPciBusDriver(*platform_);
  for (const auto& request : pci_.romRequests) {
    // The ROM bytes are copied now, because that memory may change before the report is made. A
    // failed request adds an empty copy, which keeps handedOut_ in step with romRequests:
    // TypedReport pairs the two by index.
    auto bytes = EFI_ERROR(request.status) ? std::span<std::uint8_t>{} : platform_->ram().Bytes(request.romImage, request.romSize);
    handedOut_.push_back({{bytes.begin(), bytes.end()}});
  }
  Note(fmt::format("{} GetPciRom requests", pci_.romRequests.size()));
}

void BootSession::PhaseEndOfDxe() {
  EFI_HANDLE handle = nullptr;
  // Both signals, first the DXE one and then the SMM one, draw their number before the
  // installation, so that whatever the installation sets off is numbered after it.
  std::uint64_t at = NextEventSequence();
  EFI_STATUS status = platform_->handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  Note(EventActor::Dxe, "notify", fmt::format("EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installed ({})", Said(status)), at);
  at = NextEventSequence();
  status = platform_->smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid);
  Note(EventActor::Smm, "smm-callback",
       fmt::format("EFI_SMM_READY_TO_LOCK_PROTOCOL installed inside SMM ({})", Said(status)), at);
}

void BootSession::PhaseReadyToBoot() {
  const std::uint64_t at = NextEventSequence();
  platform_->events().SignalGroup(gEfiEventReadyToBootGuid);
  Note(EventActor::Dxe, "notify", "EFI_EVENT_GROUP_READY_TO_BOOT signalled", at);
}

void BootSession::PhaseExitBootServices() {
  const bool legacy = platform_->board().legacyBoot;
  // One of the two signals is given, not both: a legacy boot has its own protocol, and code
  // waiting for the other one hears nothing.
  const EFI_GUID& signal = legacy ? gSmmLegacyBootSignalProtocolGuid : gSmmExitBootSignalProtocolGuid;
  const std::uint64_t at = NextEventSequence();
  EFI_STATUS status = platform_->smm().InstallProtocol(signal);
  Note(EventActor::Smm, "smm-callback", fmt::format("{} installed inside SMM ({})", GuidName(signal), Said(status)), at);
  // Marked only after the signal, so code that answers it still runs before boot services count as
  // gone.
  platform_->tables().MarkBootServicesExited();
  Note("boot services exited");
}

namespace {

// The DXE record, found as any image finds it: through its setting.
struct ScriptLocation {
  std::uint64_t table = 0;
  std::uint64_t pages = 0;
};

// Gives table 0 and 0 pages when the setting is 0 or the record does not lie in RAM, which
// PhaseRuntime takes as nothing to overwrite.
ScriptLocation FindScriptTable(Platform& platform) {
  std::uint64_t record = platform.pcd().Get(ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken);
  auto bytes = platform.ram().Bytes(record, sizeof(BootScriptPrivateData));
  if (record == 0 || bytes.empty()) {
    return {};
  }
  BootScriptPrivateData data;
  std::memcpy(&data, bytes.data(), sizeof data);
  return {data.TableAddress, data.PageCount};
}

}  // namespace

void BootSession::PhaseRuntime() {
  Note("the operating system runs");
  if (!options_.osOverwritesScriptTable) {
    return;
  }
  auto location = FindScriptTable(*platform_);
  auto area = platform_->ram().Bytes(location.table, location.pages * EFI_PAGE_SIZE);
  if (area.empty()) {
    Note("no script table to overwrite");
    return;
  }
  // The whole page area is filled, not only the part the script uses: 2 pages become 8192 bytes of
  // 0xCC. A later resume then has to get the table from the vault.
  std::fill(area.begin(), area.end(), std::uint8_t{0xCC});
  Note(fmt::format("the operating system overwrote the script table at 0x{:X} ({} bytes)", location.table,
                   area.size()));
}

void BootSession::PhaseS3Suspend() {
  // The order of these three steps matters: the first snapshot must see the values programmed
  // during the boot, the second the power-on values. Swapping a snapshot with the power-off would
  // leave Compare with two equal captures.
  configBeforeSuspend_ = ConfigSnapshot::Take(platform_->board().pci, platform_->chipset());
  platform_->chipset().PowerOff();
  configAfterPowerOff_ = ConfigSnapshot::Take(platform_->board().pci, platform_->chipset());
  Note(EventActor::Chipset, "power-off", "devices powered off: configuration space back at power-on values");
}

// Brings the script back from the vault, replays it and compares the registers it wrote. Each
// return path stores resume_, so the report can tell a failed resume from one that did not take
// place. Failures are kept in the result and do not stop later phases by themselves.
void BootSession::PhaseS3Resume() {
  S3ResumeResult result;
  auto& vault = platform_->vault();
  EFI_STATUS recordStatus = EFI_NOT_FOUND;
  EFI_STATUS tableStatus = EFI_NOT_FOUND;
  // The status of the record is only noted; what follows depends on the table and its address.
  platform_->smm().RunInSmm([&] { recordStatus = vault.RestoreInPlace(SmmScriptDataVaultId); });
  Note(EventActor::Vault, "vault-restore-in-place",
       fmt::format("SMM record restored from the vault in place ({})", Said(recordStatus)));

  auto address = vault.Find(ScriptAddressVaultId);
  auto table = vault.FindEntry(ScriptDataVaultId);
  // An address of 0 and no table: the driver recorded nothing before the lock, so there is
  // nothing to replay (a board without the functions it programs).
  if (address && address->bytes == std::vector<std::uint8_t>(sizeof(std::uint64_t), 0) && !table) {
    resume_ = result;
    Note("no script table was created before the lock: nothing to replay");
    return;
  }
  // The size test protects the memcpy below, which reads eight bytes from the vault's copy.
  if (!address || address->bytes.size() != sizeof(std::uint64_t) || !table) {
    result.error = "the vault holds no script table or no table address";
    resume_ = result;
    Note(*result.error);
    return;
  }
  std::uint64_t tableAddress = 0;
  std::memcpy(&tableAddress, address->bytes.data(), sizeof tableAddress);
  // Only stores and notes the reason; the phase has to return by itself after calling it.
  auto refuse = [&](std::string why) {
    result.error = std::move(why);
    resume_ = result;
    Note(*result.error);
  };
  // The table address is the vault's too, but the copy knows where it was saved from.
  if (tableAddress != table->savedFrom) {
    refuse(fmt::format("the table address 0x{:X} in the vault disagrees with the area 0x{:X} the script copy was "
                       "saved from: nothing replayed",
                       tableAddress, table->savedFrom));
    return;
  }
  // This puts the table back at its old place in RAM. The replay does not read it there but uses a
  // second copy, restored into SMRAM below.
  platform_->smm().RunInSmm([&] { tableStatus = vault.RestoreInPlace(ScriptDataVaultId); });
  Note(EventActor::Vault, "vault-restore-in-place",
       fmt::format("script table restored from the vault in place at 0x{:X} ({})", tableAddress, Said(tableStatus)));
  if (tableStatus != EFI_SUCCESS) {
    refuse(fmt::format("the script table could not be restored from the vault ({}): nothing replayed",
                       Said(tableStatus)));
    return;
  }
  // Replayed from the vault's copy restored into SMRAM, out of reach of the operating system.
  EFI_STATUS smramStatus = EFI_NOT_FOUND;
  auto restored = vault.RestoreIntoSmram(ScriptDataVaultId, smramStatus);
  if (!restored) {
    refuse(fmt::format("the script table could not be restored from the vault into SMRAM ({}): nothing replayed",
                       Said(smramStatus)));
    return;
  }
  // Gives the SMRAM block back when the function is left, also by an exception. It has to live
  // until the replay is over, because `bytes` refers to this block.
  struct SmramBlock {
    Smram& smram;
    std::uint64_t address;
    ~SmramBlock() { (void)smram.Free(address); }
  } held{platform_->smm().smram(), *restored};
  // The executor decodes it whole first (header, lengths, terminator) and replays nothing
  // from a table that fails a check.
  auto bytes = platform_->smm().smram().HostView(*restored, table->length);
  auto replay = ExecuteBootScript(bytes, ChipsetConfigWriter(platform_->chipset()),
                                  ChipsetConfigSizes(platform_->chipset()), ReplayEntries::Dropped);
  result.replayed = replay.entriesExecuted;
  // After an error the replay holds no writes, so the comparison below adds no registers and the
  // result carries the error with 0 entries replayed.
  if (replay.error) {
    result.error = replay.error->message;
  }

  configBeforeSuspend_.Compare(platform_->board().pci, replay, platform_->chipset(), configAfterPowerOff_, result);
  Note(EventActor::Chipset, "script-replay", fmt::format("boot script replayed: {} entries, {} registers restored, {} mismatches", result.replayed,
                   result.restored.size(), result.mismatches.size()));
  resume_ = result;
}

// SMM code records again after resume; the first reservation puts the boot-time script back.
void BootSession::PhaseRecordAfterResume() {
  if (!smmImage_) {
    Refuse("--record-after-resume cannot run: the board loads no SMM copy of the image to record with");
    return;
  }
  DriverStateView driver(*smmImage_);
  // Asked before the call further down, so that an image whose function cannot be reached ends as
  // a refusal with its reason.
  if (auto why = driver.RecordPciConfigWriteUnavailable()) {
    Refuse("--record-after-resume cannot run: RecordPciConfigWrite is " + *why);
    return;
  }
  // A write the driver made and recorded for resume, recorded once more from SMM
  // with the register's current value, in a buffer in SMRAM as SMM code would use.
  auto recorded = SubsystemIds();
  if (recorded.empty()) {
    Refuse("--record-after-resume cannot run: the driver recorded no configuration write to repeat");
    return;
  }
  const auto& log = platform_->chipset().ConfigLog();
  const ConfigAccess* target = nullptr;
  // SubsystemIds gives function and offset as text, so the log is matched through the same text
  // forms. The search starts at the same mark and takes the first write to that register.
  for (std::size_t i = configLogMark_; i < log.size() && target == nullptr; ++i) {
    if (log[i].write && BdfText(log[i].bus, log[i].device, log[i].function) == recorded.front().bdf &&
        HexText(log[i].offset) == recorded.front().offset) {
      target = &log[i];
    }
  }
  // The buffer and the recorded width below are both 32 bits, so a register written at another
  // width cannot be repeated this way.
  if (target == nullptr || target->width != 4) {
    Refuse("--record-after-resume cannot run: the driver's recorded write is not a 32-bit write");
    return;
  }
  // Copied because `target` points into the log, and the configuration read below may add to that
  // log and move its elements.
  const ConfigAccess write = *target;
  // This value stays when the pool allocation fails, so the note then shows that nothing was
  // recorded.
  EFI_STATUS status = EFI_NOT_STARTED;
  const std::uint64_t at = NextEventSequence();
  platform_->smm().RunInSmm([&] {
    VOID* value = nullptr;
    if (platform_->smm().AllocatePool(EfiRuntimeServicesData, sizeof(UINT32), &value) != EFI_SUCCESS) {
      return;
    }
    *static_cast<UINT32*>(value) =
        static_cast<UINT32>(platform_->chipset().ConfigRead(write.bus, write.device, write.function, write.offset, 4));
    status = driver.RecordPciConfigWrite(EfiBootScriptWidthUint32,
                                         EFI_PCI_ADDRESS(write.bus, write.device, write.function, write.offset), value);
    (void)platform_->smm().FreePool(value);
  });
  Note(EventActor::Smm, "smm-record",
       fmt::format("SMM recorded {} +0x{:X} after resume ({})", BdfText(write.bus, write.device, write.function),
                   write.offset, Said(status)), at);
}

// The order of the tests decides when several apply: a load error comes first, then a halt, then a
// refusal, then failures. A boot that halted after recording faults is therefore Halted and not
// Failed. A stop after a requested phase has no test here and can still be Completed.
BootOutcome BootSession::Outcome() const {
  if (!loadError_.empty()) {
    return BootOutcome::BadInput;
  }
  if (halt_) {
    return BootOutcome::Halted;
  }
  if (refusal_) {
    return BootOutcome::BadInput;
  }
  // A missing entry status means that the entry point did not return one. A single recorded fault
  // is enough to fail the boot, even when the driver itself reported success.
  if (!entryStatus_ || EFI_ERROR(*entryStatus_) || !platform_->faults().Empty()) {
    return BootOutcome::Failed;
  }
  // Without resume_ the boot did not get as far as the resume, which does not count against it.
  if (resume_ && (resume_->error || !resume_->mismatches.empty())) {
    return BootOutcome::Failed;
  }
  return BootOutcome::Completed;
}

namespace {

// The configuration writes of the boot from `configLogMark` on that the driver's boot script
// (its decoded `entries`) holds too, as it will replay them on resume: the last value written
// to each register, with the function's IDs.
std::vector<SubsystemIdReport> SubsystemIdsOf(const Chipset& chipset, std::size_t configLogMark,
                                              std::span<const BootScriptEntry> entries) {
  // The script's writes as (address, width, value), sorted once: each logged write is then
  // looked up instead of compared with every entry.
  using Written = std::tuple<std::uint64_t, std::size_t, std::uint64_t>;
  std::vector<Written> scripted;
  scripted.reserve(entries.size());
  for (const BootScriptEntry& e : entries) {
    std::uint64_t value = 0;
    // The value has room for eight bytes. The full size is part of the key, so a longer entry
    // cannot match a logged write of at most eight bytes.
    for (std::size_t i = 0; i < e.data.size() && i < 8; ++i) value |= std::uint64_t{e.data[i]} << (8 * i);
    scripted.emplace_back(e.address, e.data.size(), value);
  }
  std::sort(scripted.begin(), scripted.end());
  // Address, width and value must all agree. A logged write of 0x1234 is not counted when the
  // script holds 0x5678 for the same register.
  auto recorded = [&](const ConfigAccess& a) {
    return std::binary_search(scripted.begin(), scripted.end(),
                              Written{EFI_PCI_ADDRESS(a.bus, a.device, a.function, a.offset), a.width, a.value});
  };
  // Each register once, in order of its first recorded write, with its last value; the
  // register is its function's place and offset (whatever the segment, as the script's
  // addresses name it).
  struct Register {
    const ConfigAccess* first;
    std::uint64_t value;
  };
  std::vector<Register> registers;
  const auto sameRegister = [](const ConfigAccess& a, const ConfigAccess& b) {
    return a.bus == b.bus && a.device == b.device && a.function == b.function && a.offset == b.offset;
  };
  const auto& log = chipset.ConfigLog();
  for (std::size_t i = configLogMark; i < log.size(); ++i) {
    const auto& a = log[i];
    if (!a.write || !recorded(a)) {
      continue;
    }
    // The list is searched from the start for each matching write, which keeps the order of first
    // writes without a second index.
    auto at = std::find_if(registers.begin(), registers.end(),
                           [&](const Register& r) { return sameRegister(*r.first, a); });
    if (at == registers.end()) {
      registers.push_back({&a, a.value});
    } else {
      at->value = a.value;
    }
  }
  std::vector<SubsystemIdReport> out;
  out.reserve(registers.size());
  for (const Register& r : registers) {
    const ConfigAccess& a = *r.first;
    // By the PCI layout the dword at offset 0 has the vendor ID in its low half and the device ID
    // in its high half: 0xBBBBAAAA gives 0xAAAA and 0xBBBB.
    const auto ids = chipset.ConfigRead(a.bus, a.device, a.function, 0, 4);
    out.push_back({BdfText(a.bus, a.device, a.function), Hex16Text(static_cast<std::uint16_t>(ids & 0xFFFF)),
                   Hex16Text(static_cast<std::uint16_t>(ids >> 16)), HexText(a.offset), HexText(r.value)});
  }
  return out;
}

}  // namespace

std::vector<SubsystemIdReport> BootSession::SubsystemIds() const {
  // There is no platform before Run, or when placing the driver files failed.
  if (!platform_) {
    return {};
  }
  return SubsystemIdsOf(platform_->chipset(), configLogMark_, BootScriptEntries(*platform_));
}

// Builds the report from whatever the boot reached, so the parts that need a platform, an image or
// a resume are each guarded. It changes no session state and can be called more than once.
BootReport BootSession::TypedReport(ReportDetail detail) const {
  BootReport report;
  report.board = options_.board.name;
  report.image = reportedImage_;
  if (image_) {
    report.imageKind = image_->ImageKind() == DriverImage::Kind::Pe ? "pe32+" : "host";
  }
  if (!loadError_.empty()) {
    report.loadError = loadError_;
  }
  if (entryStatus_) {
    report.entryStatus = Status{*entryStatus_};
  }
  report.lifecycle = lifecycle_;
  report.stoppedAfter = stoppedAfter_;
  report.scenarioRefusal = refusal_;

  for (const auto& installed : installedByImage_) {
    // Numbered, not the host address: two runs of the same boot give the same report.
    auto at = std::find(handleOrder_.begin(), handleOrder_.end(), installed.handle);
    // Positions count from 1, so the handle at index 0 is shown as #1. The last field tells
    // whether the protocol sits on the image's own handle.
    report.protocols.push_back({GuidName(installed.guid), GuidText(installed.guid),
                                fmt::format("#{}", at - handleOrder_.begin() + 1),
                                image_ && installed.handle == image_->Handle()});
  }
  if (platform_) {
    // A fault recorded again (each copy of the image refused for the same reason) is listed once.
    for (const auto& fault : platform_->faults().All()) {
      auto same = std::find_if(report.faults.begin(), report.faults.end(),
                               [&](const FaultReport& f) { return f.kind == fault.kind && f.detail == fault.detail; });
      if (same == report.faults.end()) {
        report.faults.push_back({fault.kind, fault.detail, std::nullopt,
                                 fault.inSmm ? std::optional<bool>(true) : std::nullopt});
      } else {
        // `times` is empty for a fault seen once. The first repeat takes that as 1 and makes it 2.
        same->times = same->times.value_or(1) + 1;
      }
    }
  }

  if (pci_.policy) {
    report.pci.policy = Hex{static_cast<std::uint64_t>(*pci_.policy)};
  }
  // The answers and the sections read share their digests: most answers are a section's bytes.
  ContentDigests digests;
  if (platform_) report.pci.romRequests.reserve(pci_.romRequests.size());
  for (std::size_t i = 0; platform_ && i < pci_.romRequests.size(); ++i) {
    report.pci.romRequests.push_back(
        RomAnswerOf(pci_.romRequests[i], handedOut_.at(i), platform_->volumes(), digests));
  }
  if (platform_) {
    const auto& log = platform_->chipset().ConfigLog();
    // The mark is capped at the size of the log, so the iterator cannot start past the end.
    const auto first = log.begin() + static_cast<std::ptrdiff_t>(std::min(configLogMark_, log.size()));
    report.pci.configWrites.reserve(
        static_cast<std::size_t>(std::count_if(first, log.end(), [](const ConfigAccess& a) { return a.write; })));
    for (auto a = first; a != log.end(); ++a) {
      if (a->write) {
        report.pci.configWrites.push_back(
            {BdfText(a->bus, a->device, a->function), HexText(a->offset), a->width, HexText(a->value)});
      }
    }
  }

  report.boardSubsystemVendorId = HexText(BOARD_SUBSYSTEM_VENDOR_ID);
  // The script is decoded once for the subsystem IDs and the table.
  const std::vector<BootScriptEntry> script = platform_ ? BootScriptEntries(*platform_) : std::vector<BootScriptEntry>{};
  if (platform_) {
    report.subsystemIds = SubsystemIdsOf(platform_->chipset(), configLogMark_, script);
  }
  if (resume_) {
    auto registers = [](const std::vector<S3ResumeResult::Register>& list) {
      std::vector<S3RegisterReport> out;
      for (const auto& r : list) {
        out.push_back({BdfText(r.bus, r.device, r.function), HexText(r.offset), r.width, HexText(r.beforeSuspend),
                       HexText(r.afterResume), HexText(r.afterPowerOff)});
      }
      return out;
    };
    S3ResumeReport resume{resume_->replayed, registers(resume_->restored), registers(resume_->mismatches), {}};
    if (resume_->error) resume.error = *resume_->error;
    report.s3Resume = resume;
  }
  if (platform_) {
    PlatformView view(*platform_);
    report.bootScript = BootScriptTable(view, script, detail);
    report.vault = VaultCopies(view.vault);
    report.postCodes = PostCodes(view.chipset);
    report.log = LogEntries(view.debugOutput);
    report.amdS3 = AmdS3State(view);
    if (image_) {
      report.optionRoms = OptionRomsOf(*image_, view.ram, view.volumes, digests);
    }
    const EventSources sources{sessionEvents_, pci_.romRequests, configLogMark_, sequenceBase_};
    // A text report shows only how many events there were, so they are counted and not collected.
    if (detail == ReportDetail::Text) {
      report.eventCount = CountBootEvents(view, sources);
    } else {
      report.events = CollectBootEvents(view, sources, report.lifecycle);
    }
    report.figures = RunFigures(view);
    report.memory = MemoryOf(view);
  }
  if (halt_) {
    report.halt = HaltOf(*halt_);
  }
  report.dispatch = DispatchOf();
  report.outcome = static_cast<int>(Outcome());
  // Has to come after the fields above are filled, since the reasons are read from the report's
  // own faults, halt, resume and lifecycle.
  report.outcomeReasons = OutcomeReasons(report);
  return report;
}

// Empty when no dispatch result was stored, which is the case for a board that does not dispatch.
std::optional<DispatchReport> BootSession::DispatchOf() const {
  if (!dispatch_) {
    return std::nullopt;
  }
  DispatchReport report;
  for (const dispatch::DispatchedFile& file : dispatch_->files) {
    DispatchedFileReport out;
    out.origin = file.origin;
    out.name = GuidText(file.name);
    out.userInterface = file.userInterface;
    out.depex = file.depexText;
    out.state = dispatch::DispatchStateName(file.state);
    for (const EFI_GUID& guid : file.waitingFor) out.waitingFor.push_back(ProtocolLabel(guid));
    if (file.waitingForFile) out.waitingForFile = GuidText(*file.waitingForFile);
    if (!file.reason.empty()) out.reason = file.reason;
    if (file.state == dispatch::DispatchState::Started) {
      // A start that did not return has no real status, so the file gets a reason instead. Other
      // started files show the status their start gave.
      if (endedIn_ && SameGuid(*endedIn_, file.name)) {
        out.reason = halt_ ? "its start halted the boot" : "its code faulted: the boot ends there";
      } else {
        out.startStatus = Status{file.startStatus};
      }
    }
    report.files.push_back(std::move(out));
  }
  // The start order comes as indexes into the file list: 2, 0 puts the third file's origin ahead
  // of the first's.
  for (std::size_t index : dispatch_->order) report.order.push_back(dispatch_->files[index].origin);
  return report;
}

namespace {

// Board components and what leaving each out withholds from the image.
struct ComponentMeaning {
  const char* component;
  const char* withheld;
};
// The first text of a row must be spelled as in the board's `omit` set, where Withheld looks it
// up. An omitted component without a row is not mentioned in the reasons.
constexpr ComponentMeaning kComponentMeanings[] = {
    {"root_bridge_io", "no EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL is installed"},
    {"pci_io", "no EFI_PCI_IO_PROTOCOL is installed"},
    {"pi_pcd", "no EFI_PCD_PROTOCOL is installed"},
    {"token_pcd", "no TokenPcdProtocol is installed"},
    {"variables", "the variable services answer nothing"},
    {"smm_base2", "no EFI_SMM_BASE2_PROTOCOL is installed"},
    {"smm_communication", "no EFI_SMM_COMMUNICATION_PROTOCOL is installed"},
    {"smm_comm_region_table", "no SMM communication region table is published"},
    {"debug_output", "no DebugOutputProtocol is installed"},
    {"vault_handler", "no vault handler is registered in SMM"},
    {"amd_s3_handler", "no AMD S3 save handler is registered in SMM"},
    {"amd_s3_comm_buffer", "no AMD S3 communication buffer is published"},
    {"firmware_volumes", "no firmware volume is installed"},
    {"smm_image", "no SMM copy of the image is loaded"},
};

// Joins the rows that apply, in table order. The result is empty when none does, and
// OutcomeReasons tests for that before it adds the word "while".
std::string Withheld(const Board& board) {
  std::vector<std::string> parts;
  for (const auto& meaning : kComponentMeanings) {
    if (board.omit.contains(meaning.component)) {
      parts.push_back(fmt::format("{} (the board omits {})", meaning.withheld, meaning.component));
    }
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

// Why the boot ended as it did, in the platform's own observations, cause first.
std::vector<std::string> BootSession::OutcomeReasons(const BootReport& report) const {
  std::vector<std::string> reasons;
  // A load error ends the list at once, because no phase ran and further reasons would only follow
  // from it.
  if (report.loadError) {
    reasons.push_back("the image was not loaded: " + *report.loadError);
    return reasons;
  }
  const std::string withheld = Withheld(options_.board);
  // A dispatching board whose PlatformPciDxe file never started: the dispatcher says why.
  const bool undispatched = dispatch_ && !image_ && !imageFaulted_ && !halt_;
  if (undispatched) {
    auto file = std::find_if(dispatch_->files.begin(), dispatch_->files.end(),
                             [](const dispatch::DispatchedFile& f) { return SameGuid(f.name, dispatch::kPlatformPciDxeFileGuid); });
    reasons.push_back(file == dispatch_->files.end()
                          ? std::string("the dispatcher found no PlatformPciDxe file in the installed volumes")
                          : fmt::format("the dispatcher did not start PlatformPciDxe ({}): {}", file->origin,
                                        file->reason.empty() ? std::string("its image did not load") : file->reason));
  }
  if (notStarted_) {
    reasons.push_back(fmt::format("the loader did not start {}: {}",
                                  undispatched ? "the SMM copy of the image" : "the image", *notStarted_));
  } else if (entryStatus_ && EFI_ERROR(*entryStatus_)) {
    reasons.push_back(fmt::format("the driver's entry returned {}{}", StatusText(*entryStatus_),
                                  withheld.empty() ? "" : " while " + withheld));
  } else if (!entryStatus_ && !imageFaulted_ && !undispatched) {
    reasons.push_back("the driver's entry did not run");
  }
  if (dispatch_) {
    for (const dispatch::DispatchedFile& file : dispatch_->files) {
      // A started file needs no reason here, and PlatformPciDxe has had its own above.
      if (file.state == dispatch::DispatchState::Started || SameGuid(file.name, dispatch::kPlatformPciDxeFileGuid)) {
        continue;
      }
      reasons.push_back(fmt::format("the dispatcher did not start {} ({}): {}",
                                    file.userInterface.empty() ? GuidText(file.name) : file.userInterface,
                                    file.origin, file.reason));
    }
  }
  if (imageFaulted_) {
    reasons.push_back("the image's code faulted: the boot ends there");
  }
  if (report.halt) {
    reasons.push_back(fmt::format("the image halted on checkpoint {}", report.halt->code));
  }
  if (report.scenarioRefusal) {
    reasons.push_back("a scenario step was refused: " + *report.scenarioRefusal);
  }
  for (const auto& fault : report.faults) {
    if (notStarted_ && fault.kind == "dispatch-dependency") continue;  // told above
    reasons.push_back(fmt::format("the platform recorded a fault, {}: {}", fault.kind, fault.detail));
  }
  // The remark about option ROMs is kept for boots whose driver entry succeeded and that reached
  // enumeration. Elsewhere an empty request list merely follows from the earlier failure.
  const bool entryRan = entryStatus_ && !EFI_ERROR(*entryStatus_);
  const bool enumerated = std::any_of(report.lifecycle.begin(), report.lifecycle.end(),
                                      [](const PhaseReport& p) { return p.phase == PhaseName(Phase::PciEnumeration); });
  if (entryRan && enumerated && report.pci.romRequests.empty()) {
    // The most specific cause is tried first: no PCI functions, then a missing PciIo component,
    // then the bare fact.
    if (options_.board.pci.empty()) {
      reasons.push_back("the board has no PCI functions (\"pci\": []): the bus driver asked for no option ROM "
                        "and the driver programmed no subsystem ID");
    } else if (!platform_->Has(BoardComponent::PciIo)) {
      reasons.push_back("the bus driver asked for no option ROM: " + withheld);
    } else {
      reasons.push_back("the bus driver asked for no option ROM");
    }
  }
  if (report.s3Resume) {
    // An error takes the place of the mismatch count, since a replay that failed has no registers
    // to compare.
    if (report.s3Resume->error) {
      reasons.push_back("S3 resume failed: " + *report.s3Resume->error);
    } else if (!report.s3Resume->mismatches.empty()) {
      reasons.push_back(fmt::format("after S3 resume {} registers differ from before suspend",
                                    report.s3Resume->mismatches.size()));
    }
  }
  if (report.stoppedAfter) {
    // A requested stop is no failure, but it explains why later phases are absent from the
    // lifecycle.
    reasons.push_back(fmt::format("stopped after {} as asked", *report.stoppedAfter));
  }
  return reasons;
}

}  // namespace sim
