// The S3 round trip's verdict: configuration space of the board's functions captured before
// suspend, compared after the boot script replay with every register the script wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/Board.h"
#include "sim/chipset/Chipset.h"
#include "sim/s3/BootScriptExecutor.h"

namespace sim {

struct S3ResumeResult {
  std::size_t replayed = 0;  // entries executed
  struct Register {
    std::uint8_t bus = 0, device = 0, function = 0;
    std::uint16_t offset = 0;
    std::uint8_t width = 0;
    std::uint64_t beforeSuspend = 0;
    std::uint64_t afterResume = 0;
    std::uint64_t afterPowerOff = 0;  // what the replay found there
  };
  std::vector<Register> restored;    // registers the script wrote, with their values
  std::vector<Register> mismatches;  // of those, the ones not holding their value from before suspend
  std::optional<std::string> error;  // why nothing (or not everything) was replayed
};

// 256 bytes per board function, in board order.
class ConfigSnapshot {
 public:
  static ConfigSnapshot Take(const std::vector<PciFunctionConfig>& functions, const Chipset& chipset);
  // The replay's writes checked against the snapshot, each register once; `afterPowerOff`,
  // taken when the devices lost power, gives what each register held before the replay.
  void Compare(const std::vector<PciFunctionConfig>& functions, const BootScriptReplay& replay, const Chipset& chipset,
               const ConfigSnapshot& afterPowerOff, S3ResumeResult& result) const;

 private:
  // The `width` bytes at `offset` of the function at `index` in board order, little-endian.
  std::uint64_t Value(std::size_t index, std::uint16_t offset, std::uint8_t width) const;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sim
