#include "sim/scenario/BootSession.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "boot_script/BootScriptFormat.h"
#include "Guid/EventGroup.h"
#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"
#include "sim/amd_s3/AmdS3Report.h"
#include "sim/diagnostics/DiagnosticsReport.h"
#include "sim/image/NativeExecution.h"
#include "sim/base/GuidNames.h"
#include "sim/rom/OptionRomReport.h"
#include "sim/s3/BootScriptExecutor.h"
#include "sim/s3/BootScriptReport.h"

namespace sim {

const std::vector<std::string>& BootSession::PhaseNames() {
  static const std::vector<std::string> names = {
      "driver-entry", "smm-image-load", "pci-enumeration", "end-of-dxe", "ready-to-boot", "exit-boot-services",
      "runtime",      "s3-suspend",     "s3-resume",       "record-after-resume"};
  return names;
}

BootSession::BootSession(BootOptions options) : options_(std::move(options)) {}

BootSession::~BootSession() {
  // The images' code must stay mapped while the platform may still call into it.
  platform_.reset();
  smmImage_.reset();
  image_.reset();
}

bool BootSession::RunPhase(const std::string& name, void (BootSession::*step)()) {
  if (halt_ || imageFaulted_ || !loadError_.empty()) {
    return false;
  }
  std::size_t faultsBefore = platform_->faults().All().size();
  phaseEvents_.clear();
  try {
    RunNativeGuarded([&] { (this->*step)(); });
  } catch (const ImageFault&) {
    imageFaulted_ = true;  // already in the fault log
  } catch (const BootHalted& halted) {
    halt_ = halted;
    Note(fmt::format("halted on checkpoint 0x{:X}", halted.code));
  }
  nlohmann::json events = phaseEvents_;
  const auto& faults = platform_->faults().All();
  for (std::size_t i = faultsBefore; i < faults.size(); ++i) {
    events.push_back(fmt::format("fault {}: {}", faults[i].kind, faults[i].detail));
  }
  lifecycle_.push_back({{"phase", name}, {"events", events}, {"vault", VaultJson(platform_->vault())}});
  return !halt_ && !imageFaulted_ && !(options_.untilPhase && *options_.untilPhase == name);
}

void BootSession::Run() {
  platform_ = std::make_unique<Platform>(options_.board);
  image_ = LoadDriverImage(*platform_, options_.imagePath, loadError_);
  if (!image_) {
    return;
  }
  using Step = void (BootSession::*)();
  const std::pair<const char*, Step> phases[] = {
      {"driver-entry", &BootSession::PhaseDriverEntry},
      {"smm-image-load", &BootSession::PhaseSmmImageLoad},
      {"pci-enumeration", &BootSession::PhasePciEnumeration},
      {"end-of-dxe", &BootSession::PhaseEndOfDxe},
      {"ready-to-boot", &BootSession::PhaseReadyToBoot},
      {"exit-boot-services", &BootSession::PhaseExitBootServices},
      {"runtime", &BootSession::PhaseRuntime},
      {"s3-suspend", &BootSession::PhaseS3Suspend},
      {"s3-resume", &BootSession::PhaseS3Resume},
      {"record-after-resume", &BootSession::PhaseRecordAfterResume},
  };
  for (const auto& [name, step] : phases) {
    if (std::string(name) == "record-after-resume" && !options_.recordAfterResume) {
      break;
    }
    if (!RunPhase(name, step)) {
      break;
    }
  }
}

void BootSession::PhaseDriverEntry() {
  auto before = platform_->handles().Installed();
  std::uint64_t lastSequence = before.empty() ? 0 : before.back().sequence;
  configLogMark_ = platform_->chipset().ConfigLog().size();
  entryStatus_ = image_->Start();
  Note(fmt::format("_ModuleEntryPoint returned 0x{:X}", *entryStatus_));
  for (const auto& installed : platform_->handles().Installed()) {
    if (installed.sequence > lastSequence) {
      installedByImage_.push_back(installed);
    }
  }
  // Volumes the board holds back appear now, after the driver's first scan.
  platform_->InstallLateFirmwareVolumes();
}

// The same image is loaded a second time with the CPU in SMM, as the SMM dispatcher would.
void BootSession::PhaseSmmImageLoad() {
  if (!platform_->Has("smm_image")) {
    Note("the board loads no SMM copy of the image");
    return;
  }
  std::string error;
  smmImage_ = LoadDriverImage(*platform_, options_.imagePath, error);
  if (!smmImage_) {
    platform_->faults().Record("smm-image-load", error);
    return;
  }
  EFI_STATUS status = EFI_SUCCESS;
  platform_->smm().RunInSmm([&] { status = smmImage_->Start(); });
  Note(fmt::format("SMM copy of the image started inside SMM, entry returned 0x{:X}", status));
}

void BootSession::PhasePciEnumeration() {
  pci_ = RunPciBusDriver(*platform_);
  Note(fmt::format("{} GetPciRom requests", pci_.romRequests.size()));
}

void BootSession::PhaseEndOfDxe() {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = platform_->handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  Note(fmt::format("EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installed (0x{:X})", status));
  status = platform_->smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid);
  Note(fmt::format("EFI_SMM_READY_TO_LOCK_PROTOCOL installed inside SMM (0x{:X})", status));
}

void BootSession::PhaseReadyToBoot() {
  platform_->events().SignalGroup(gEfiEventReadyToBootGuid);
  Note("EFI_EVENT_GROUP_READY_TO_BOOT signalled");
}

void BootSession::PhaseExitBootServices() {
  const bool legacy = platform_->board().legacyBoot;
  const EFI_GUID& signal = legacy ? gSmmLegacyBootSignalProtocolGuid : gSmmExitBootSignalProtocolGuid;
  EFI_STATUS status = platform_->smm().InstallProtocol(signal);
  Note(fmt::format("{} installed inside SMM (0x{:X})", GuidName(signal), status));
  platform_->tables().MarkBootServicesExited();
  Note("boot services exited");
}

namespace {

// The DXE record, found as any image finds it: through its setting.
struct ScriptLocation {
  std::uint64_t table = 0;
  std::uint64_t pages = 0;
};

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
  std::fill(area.begin(), area.end(), std::uint8_t{0xCC});
  Note(fmt::format("the operating system overwrote the script table at 0x{:X} ({} bytes)", location.table,
                   area.size()));
}

void BootSession::PhaseS3Suspend() {
  configBeforeSuspend_.clear();
  for (const auto& function : platform_->board().pci) {
    for (std::uint16_t offset = 0; offset < 256; ++offset) {
      configBeforeSuspend_.push_back(static_cast<std::uint8_t>(
          platform_->chipset().ConfigRead(function.bus, function.device, function.function, offset, 1)));
    }
  }
  platform_->chipset().PowerOff();
  Note("devices powered off: configuration space back at power-on values");
}

void BootSession::PhaseS3Resume() {
  S3ResumeResult result;
  auto& vault = platform_->vault();
  EFI_STATUS recordStatus = EFI_NOT_FOUND;
  EFI_STATUS tableStatus = EFI_NOT_FOUND;
  platform_->smm().RunInSmm([&] { recordStatus = vault.RestoreInPlace(SmmScriptDataVaultId); });
  Note(fmt::format("SMM record restored from the vault in place (0x{:X})", recordStatus));

  auto address = vault.Find(ScriptAddressVaultId);
  auto table = vault.Find(ScriptDataVaultId);
  if (!address || address->bytes.size() != sizeof(std::uint64_t) || !table) {
    result.error = "the vault holds no script table or no table address";
    resume_ = result;
    Note(*result.error);
    return;
  }
  std::uint64_t tableAddress = 0;
  std::memcpy(&tableAddress, address->bytes.data(), sizeof tableAddress);
  platform_->smm().RunInSmm([&] { tableStatus = vault.RestoreInPlace(ScriptDataVaultId); });
  Note(fmt::format("script table restored from the vault in place at 0x{:X} (0x{:X})", tableAddress, tableStatus));

  auto bytes = platform_->ram().Bytes(tableAddress, table->bytes.size());
  if (bytes.empty()) {
    result.error = fmt::format("the table address 0x{:X} from the vault lies outside platform memory", tableAddress);
    resume_ = result;
    Note(*result.error);
    return;
  }
  auto replay = ExecuteBootScript(bytes, ChipsetConfigWriter(platform_->chipset()));
  result.replayed = replay.entriesExecuted;
  if (replay.error) {
    result.error = replay.error->message;
  }

  const auto& functions = platform_->board().pci;
  for (const auto& write : replay.writes) {
    auto at = std::find_if(functions.begin(), functions.end(), [&](const auto& f) {
      return f.bus == write.bus && f.device == write.device && f.function == write.function;
    });
    bool seen = std::any_of(result.restored.begin(), result.restored.end(), [&](const auto& r) {
      return r.bus == write.bus && r.device == write.device && r.function == write.function && r.offset == write.offset;
    });
    if (at == functions.end() || seen) {
      continue;
    }
    S3ResumeResult::Register reg{write.bus, write.device, write.function, write.offset, write.width, 0, 0};
    std::size_t base = static_cast<std::size_t>(at - functions.begin()) * 256 + write.offset;
    for (std::size_t i = 0; i < write.width && write.offset + i < 256; ++i) {
      reg.beforeSuspend |= static_cast<std::uint64_t>(configBeforeSuspend_.at(base + i)) << (8 * i);
    }
    reg.afterResume = platform_->chipset().ConfigRead(write.bus, write.device, write.function, write.offset, write.width);
    result.restored.push_back(reg);
    if (reg.afterResume != reg.beforeSuspend) {
      result.mismatches.push_back(reg);
    }
  }
  Note(fmt::format("boot script replayed: {} entries, {} registers restored, {} mismatches", result.replayed,
                   result.restored.size(), result.mismatches.size()));
  resume_ = result;
}

// SMM code records again after resume; the first reservation puts the boot-time script back.
void BootSession::PhaseRecordAfterResume() {
  if (!smmImage_) {
    Note("no SMM copy of the image to record with");
    return;
  }
  using Record = EFI_STATUS(UINT32, UINT64, VOID*);
  auto* record = smmImage_->Symbol<Record>("RecordPciConfigWrite");
  if (record == nullptr) {
    Note("the image exports no RecordPciConfigWrite");
    return;
  }
  // A buffer in SMRAM, as SMM code would use.
  EFI_STATUS status = EFI_NOT_STARTED;
  platform_->smm().RunInSmm([&] {
    VOID* value = nullptr;
    if (platform_->smm().AllocatePool(EfiRuntimeServicesData, sizeof(UINT32), &value) != EFI_SUCCESS) {
      return;
    }
    *static_cast<UINT32*>(value) = platform_->chipset().ConfigRead(1, 0, 0, 0x4C, 4);
    status = record(2, EFI_PCI_ADDRESS(1, 0, 0, 0x4C), value);
    (void)platform_->smm().FreePool(value);
  });
  Note(fmt::format("SMM recorded 01:00.0 +0x4C after resume (0x{:X})", status));
}

BootOutcome BootSession::Outcome() const {
  if (!loadError_.empty()) {
    return BootOutcome::BadInput;
  }
  if (halt_) {
    return BootOutcome::Halted;
  }
  if (!entryStatus_ || EFI_ERROR(*entryStatus_) || !platform_->faults().Empty()) {
    return BootOutcome::Failed;
  }
  if (resume_ && (resume_->error || !resume_->mismatches.empty())) {
    return BootOutcome::Failed;
  }
  return BootOutcome::Completed;
}

namespace {

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }
std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  return fmt::format("{:02X}:{:02X}.{:X}", bus, device, function);
}

}  // namespace

// The last value the driver wrote to each function's subsystem ID register.
nlohmann::json BootSession::SubsystemIdsJson() const {
  nlohmann::json out = nlohmann::json::array();
  if (!platform_) {
    return out;
  }
  struct Seen {
    std::uint8_t bus, device, function;
    std::uint64_t value;
  };
  std::vector<Seen> seen;
  const auto& log = platform_->chipset().ConfigLog();
  for (std::size_t i = std::min(configLogMark_, log.size()); i < log.size(); ++i) {
    const auto& a = log[i];
    if (!a.write || a.offset != 0x4C || a.width != 4) {
      continue;
    }
    auto at = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.bus == a.bus && s.device == a.device && s.function == a.function;
    });
    if (at == seen.end()) {
      seen.push_back({a.bus, a.device, a.function, a.value});
    } else {
      at->value = a.value;
    }
  }
  for (const auto& s : seen) {
    auto ids = platform_->chipset().ConfigRead(s.bus, s.device, s.function, 0, 4);
    out.push_back({{"bdf", Bdf(s.bus, s.device, s.function)},
                   {"vendor_id", Hex(ids & 0xFFFF)},
                   {"device_id", Hex(ids >> 16)},
                   {"value", Hex(s.value)}});
  }
  return out;
}

nlohmann::json BootSession::Report() const {
  nlohmann::json report;
  report["board"] = options_.board.name;
  report["image"] = options_.imagePath;
  if (!loadError_.empty()) {
    report["load_error"] = loadError_;
  }
  report["entry_status"] = entryStatus_ ? nlohmann::json(*entryStatus_) : nlohmann::json(nullptr);
  report["lifecycle"] = lifecycle_;

  nlohmann::json protocols = nlohmann::json::array();
  for (const auto& installed : installedByImage_) {
    protocols.push_back({{"name", GuidName(installed.guid)},
                         {"guid", GuidText(installed.guid)},
                         {"handle", Hex(reinterpret_cast<std::uint64_t>(installed.handle))},
                         {"on_image_handle", image_ && installed.handle == image_->Handle()}});
  }
  report["protocols"] = protocols;

  nlohmann::json faults = nlohmann::json::array();
  if (platform_) {
    for (const auto& fault : platform_->faults().All()) {
      faults.push_back({{"kind", fault.kind}, {"detail", fault.detail}});
    }
  }
  report["faults"] = faults;

  nlohmann::json pci;
  pci["policy"] = pci_.policy ? nlohmann::json(*pci_.policy) : nlohmann::json(nullptr);
  nlohmann::json roms = nlohmann::json::array();
  std::optional<RegistryView> registry;
  if (platform_ && image_) {
    registry = ReadOptionRomRegistry(*image_, platform_->ram(), platform_->volumes());
  }
  for (const auto& request : pci_.romRequests) {
    const RegistryEntryView* entry =
        registry ? FindRegistryEntry(*registry, request.romImage, request.vendorId, request.deviceId) : nullptr;
    roms.push_back({{"bdf", Bdf(request.bus, request.device, request.function)},
                    {"vendor_id", Hex(request.vendorId)},
                    {"device_id", Hex(request.deviceId)},
                    {"status", request.status},
                    {"rom_file", entry ? nlohmann::json(GuidText(entry->file)) : nlohmann::json(nullptr)},
                    {"rom_size", request.romSize}});
  }
  pci["rom_requests"] = roms;
  nlohmann::json writes = nlohmann::json::array();
  if (platform_) {
    const auto& log = platform_->chipset().ConfigLog();
    for (std::size_t i = std::min(configLogMark_, log.size()); i < log.size(); ++i) {
      if (!log[i].write) {
        continue;
      }
      writes.push_back({{"bdf", Bdf(log[i].bus, log[i].device, log[i].function)},
                        {"offset", Hex(log[i].offset)},
                        {"width", log[i].width},
                        {"value", Hex(log[i].value)}});
    }
  }
  pci["config_writes"] = writes;
  report["pci"] = pci;

  report["board_subsystem_vendor_id"] = Hex(BOARD_SUBSYSTEM_VENDOR_ID);
  report["subsystem_ids"] = SubsystemIdsJson();
  if (resume_) {
    auto registers = [](const std::vector<S3ResumeResult::Register>& list) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : list) {
        out.push_back({{"bdf", Bdf(r.bus, r.device, r.function)},
                       {"offset", Hex(r.offset)},
                       {"width", r.width},
                       {"before_suspend", Hex(r.beforeSuspend)},
                       {"after_resume", Hex(r.afterResume)}});
      }
      return out;
    };
    report["s3_resume"] = {{"replayed", resume_->replayed},
                           {"restored", registers(resume_->restored)},
                           {"mismatches", registers(resume_->mismatches)},
                           {"error", resume_->error ? nlohmann::json(*resume_->error) : nlohmann::json(nullptr)}};
  }
  if (platform_) {
    auto script = BootScriptReportJson(*platform_);
    report["boot_script"] = script["boot_script"];
    report["vault"] = script["vault"];
    report["post_codes"] = PostCodesJson(platform_->chipset());
    report["log"] = LogJson(platform_->debugOutput());
    report["amd_s3"] = AmdS3Json(*platform_);
    if (image_) {
      report["option_roms"] = OptionRomsJson(*image_, platform_->ram(), platform_->volumes());
    }
  }
  if (halt_) {
    report["halt"] = HaltJson(*halt_);
  }
  report["outcome"] = static_cast<int>(Outcome());
  return report;
}

}  // namespace sim
