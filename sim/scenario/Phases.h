// The phases of a boot, in order, with the names reports, --until and tests use.
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace sim {

// The values run implicitly from 0 to 9 and serve as indexes into kPhaseNames, so a phase added or
// moved here must be added or moved there at the same position.
enum class Phase {
  DriverEntry,
  SmmImageLoad,
  PciEnumeration,
  EndOfDxe,
  ReadyToBoot,
  ExitBootServices,
  Runtime,
  S3Suspend,
  S3Resume,
  RecordAfterResume,
};

inline constexpr std::array<std::pair<Phase, std::string_view>, 10> kPhaseNames = {{
    {Phase::DriverEntry, "driver-entry"},
    {Phase::SmmImageLoad, "smm-image-load"},
    {Phase::PciEnumeration, "pci-enumeration"},
    {Phase::EndOfDxe, "end-of-dxe"},
    {Phase::ReadyToBoot, "ready-to-boot"},
    {Phase::ExitBootServices, "exit-boot-services"},
    {Phase::Runtime, "runtime"},
    {Phase::S3Suspend, "s3-suspend"},
    {Phase::S3Resume, "s3-resume"},
    {Phase::RecordAfterResume, "record-after-resume"},
}};

// Indexes by value instead of searching: S3Suspend is 7, and entry 7 holds "s3-suspend".
constexpr std::string_view PhaseName(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)].second; }

// Matches the whole text exactly, so "S3-Resume" or an empty name gives nullopt.
constexpr std::optional<Phase> PhaseNamed(std::string_view name) {
  for (const auto& [phase, text] : kPhaseNames) {
    if (text == name) return phase;
  }
  return std::nullopt;
}

}  // namespace sim
