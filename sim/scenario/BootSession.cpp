#include "sim/scenario/BootSession.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/report/GuidNames.h"

namespace sim {

const std::vector<std::string>& BootSession::PhaseNames() {
  static const std::vector<std::string> names = {"driver-entry", "pci-enumeration"};
  return names;
}

BootSession::BootSession(BootOptions options) : options_(std::move(options)) {}

BootSession::~BootSession() {
  // The image's code must stay mapped while the platform may still call into it.
  platform_.reset();
  image_.reset();
}

bool BootSession::RunPhase(const std::string& name, void (BootSession::*step)()) {
  if (halt_ || !loadError_.empty()) {
    return false;
  }
  std::size_t faultsBefore = platform_->faults().All().size();
  nlohmann::json events = nlohmann::json::array();
  try {
    (this->*step)();
  } catch (const BootHalted& halted) {
    halt_ = halted;
    events.push_back(fmt::format("halted on checkpoint 0x{:X}", halted.code));
  }
  const auto& faults = platform_->faults().All();
  for (std::size_t i = faultsBefore; i < faults.size(); ++i) {
    events.push_back(fmt::format("fault {}: {}", faults[i].kind, faults[i].detail));
  }
  lifecycle_.push_back({{"phase", name}, {"events", events}});
  return !halt_ && !(options_.untilPhase && *options_.untilPhase == name);
}

void BootSession::Run() {
  platform_ = std::make_unique<Platform>(options_.board);
  image_ = HostImage::Load(*platform_, options_.imagePath, loadError_);
  if (!image_) {
    return;
  }
  if (!RunPhase("driver-entry", &BootSession::PhaseDriverEntry)) {
    return;
  }
  if (!RunPhase("pci-enumeration", &BootSession::PhasePciEnumeration)) {
    return;
  }
}

void BootSession::PhaseDriverEntry() {
  auto before = platform_->handles().Installed();
  std::uint64_t lastSequence = before.empty() ? 0 : before.back().sequence;
  configLogMark_ = platform_->chipset().ConfigLog().size();
  entryStatus_ = image_->Start();
  for (const auto& installed : platform_->handles().Installed()) {
    if (installed.sequence > lastSequence) {
      installedByImage_.push_back(installed);
    }
  }
}

void BootSession::PhasePciEnumeration() { pci_ = RunPciBusDriver(*platform_); }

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
  return BootOutcome::Completed;
}

namespace {

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }
std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  return fmt::format("{:02X}:{:02X}.{:X}", bus, device, function);
}

}  // namespace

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
  for (const auto& request : pci_.romRequests) {
    roms.push_back({{"bdf", Bdf(request.bus, request.device, request.function)},
                    {"vendor_id", Hex(request.vendorId)},
                    {"device_id", Hex(request.deviceId)},
                    {"status", request.status},
                    {"rom_file", nullptr},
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

  if (halt_) {
    nlohmann::json cycle = nlohmann::json::array();
    for (auto value : halt_->cycle) {
      cycle.push_back(Hex(value));
    }
    report["halt"] = {{"code", Hex(halt_->code)}, {"cycle", cycle}};
  }
  report["outcome"] = static_cast<int>(Outcome());
  return report;
}

}  // namespace sim
