// The S3 resume boot script executor. It decodes the whole table strictly first and
// replays nothing from a table that fails any check, so a damaged script never leaves the
// devices half restored.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/s3/BootScriptDecoder.h"

namespace sim {

class Chipset;

// One configuration space write of 1, 2, 4 or 8 bytes.
struct PciConfigWriteAccess {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::uint16_t offset = 0;
  std::uint8_t width = 0;  // bytes
  std::uint64_t value = 0;
  std::uint32_t entryOffset = 0;  // the entry it comes from
};

using PciConfigWriter = std::function<void(const PciConfigWriteAccess&)>;
// The size of a function's configuration space: 256, or 4096 with extended space.
using PciConfigSizeOf = std::function<std::size_t(std::uint8_t bus, std::uint8_t device, std::uint8_t function)>;

struct BootScriptReplay {
  DecodedBootScript script;
  std::size_t entriesExecuted = 0;
  std::vector<PciConfigWriteAccess> writes;  // in execution order
  std::optional<BootScriptError> error;      // set: nothing was written
};

// Executes every entry of a closed script through `write`. Uint widths write Count data
// at consecutive registers, FIFO widths Count data at one register, fill widths one datum
// at Count consecutive registers. Registers must be naturally aligned and inside the
// function's configuration space: 256 bytes, or what `sizeOf` says of the function.
// With ReplayEntries::Dropped the replay's script holds no entries: each is planned as it
// is decoded and not kept, for a caller that needs only the writes.
enum class ReplayEntries { Kept, Dropped };
BootScriptReplay ExecuteBootScript(std::span<const std::uint8_t> table, const PciConfigWriter& write,
                                   const PciConfigSizeOf& sizeOf = {},
                                   ReplayEntries entries = ReplayEntries::Kept);

// The sizes of the chipset's functions' configuration spaces.
PciConfigSizeOf ChipsetConfigSizes(const Chipset& chipset);

// A writer onto the chipset's configuration space; 8-byte writes become two dword writes.
PciConfigWriter ChipsetConfigWriter(Chipset& chipset);

}  // namespace sim
