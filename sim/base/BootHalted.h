// Thrown by the platform when the driver has halted the boot on a checkpoint and no
// debugger will ever acknowledge it: the display cycle has been watched long enough.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sim {

struct BootHalted : std::runtime_error {
  BootHalted(std::uint32_t haltCode, std::vector<std::uint32_t> displayCycle)
      : std::runtime_error("boot halted on a checkpoint"), code(haltCode), cycle(std::move(displayCycle)) {}
  std::uint32_t code;
  std::vector<std::uint32_t> cycle;  // the port 0x80 values seen after the code
};

}  // namespace sim
