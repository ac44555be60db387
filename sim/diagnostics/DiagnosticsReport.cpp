#include "sim/diagnostics/DiagnosticsReport.h"

#include <fmt/format.h>

namespace sim {
namespace {

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }

}  // namespace

nlohmann::json PostCodesJson(const Chipset& chipset) {
  nlohmann::json codes = nlohmann::json::array();
  for (std::uint32_t value : chipset.PostCodes()) {
    codes.push_back(Hex(value));
  }
  return codes;
}

nlohmann::json LogJson(const DebugOutput& output) {
  nlohmann::json log = nlohmann::json::array();
  for (const LogEntry& entry : output.Log()) {
    log.push_back({{"level", Hex(entry.level)}, {"text", entry.text}});
  }
  return log;
}

nlohmann::json HaltJson(const BootHalted& halted) {
  nlohmann::json cycle = nlohmann::json::array();
  for (std::uint32_t value : halted.cycle) {
    cycle.push_back(Hex(value));
  }
  return {{"code", Hex(halted.code)}, {"cycle", cycle}};
}

}  // namespace sim
