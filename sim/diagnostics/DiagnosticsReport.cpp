#include "sim/diagnostics/DiagnosticsReport.h"

#include <fmt/format.h>

namespace sim {
namespace {

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }

}  // namespace

std::vector<std::string> PostCodes(const Chipset& chipset) {
  std::vector<std::string> codes;
  for (std::uint32_t value : chipset.PostCodes()) {
    codes.push_back(Hex(value));
  }
  return codes;
}

std::vector<LogEntryReport> LogEntries(const DebugOutput& output) {
  std::vector<LogEntryReport> log;
  for (const LogEntry& entry : output.Log()) {
    log.push_back({Hex(entry.level), entry.text});
  }
  return log;
}

HaltReport HaltOf(const BootHalted& halted) {
  HaltReport report{Hex(halted.code), {}};
  for (std::uint32_t value : halted.cycle) {
    report.cycle.push_back(Hex(value));
  }
  return report;
}

}  // namespace sim
