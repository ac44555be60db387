/*
 * Turns recorded chipset, log and halt data into the text values of a report. Numbers go through
 * HexText, and a print level also gets the names of its bits. Entries keep the order in which they
 * were recorded.
 */
#include "sim/diagnostics/DiagnosticsReport.h"

#include <fmt/format.h>

namespace sim {
namespace {


// The platform's names for the bits of a print level; the image prints at AMD_S3 alone.
struct LevelBit {
  std::uint64_t mask;
  const char* name;
};
// Each mask must be a single bit, because LogLevelName compares entries with one bit at a time; a
// wider mask would never match.
constexpr LevelBit kLevelBits[] = {
    {0x1, "INIT"},         {0x2, "WARN"},    {0x4, "LOAD"},          {0x40, "INFO"},
    {0x400000, "VERBOSE"}, {0x80000000, "ERROR"}, {std::uint64_t{1} << 50, "AMD_S3"},
};

}  // namespace

// Goes from the lowest bit up, so the table's order does not matter: 0x80000042 gives
// "WARN|INFO|ERROR", and 0x1000 gives "bit 12".
std::string LogLevelName(std::uint64_t level) {
  if (level == 0) return "none";
  std::string name;
  for (unsigned bit = 0; bit < 64; ++bit) {
    const std::uint64_t mask = std::uint64_t{1} << bit;
    if ((level & mask) == 0) continue;
    const char* known = nullptr;
    for (const auto& entry : kLevelBits) {
      if (entry.mask == mask) known = entry.name;
    }
    name += (name.empty() ? "" : "|") + (known ? std::string(known) : fmt::format("bit {}", bit));
  }
  return name;
}

std::vector<std::string> PostCodes(const Chipset& chipset) {
  std::vector<std::string> codes;
  for (std::uint32_t value : chipset.PostCodes()) {
    codes.push_back(HexText(value));
  }
  return codes;
}

std::vector<LogEntryReport> LogEntries(const DebugOutput& output) {
  std::vector<LogEntryReport> log;
  for (const LogEntry& entry : output.Log()) {
    log.push_back({HexText(entry.level), LogLevelName(entry.level), entry.text});
  }
  return log;
}

HaltReport HaltOf(const BootHalted& halted) {
  HaltReport report{HexText(halted.code), {}};
  for (std::uint32_t value : halted.cycle) {
    report.cycle.push_back(HexText(value));
  }
  return report;
}

}  // namespace sim
