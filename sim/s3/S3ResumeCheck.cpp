/*
 * Captures the first 256 bytes of each board function's configuration space and later judges an S3
 * replay against them. A snapshot stores bytes in the order of the function list and no addresses,
 * so Take and Compare must be given the same list. Compare reads the live chipset and therefore
 * has to run after the replay's writes.
 */
#include "sim/s3/S3ResumeCheck.h"

#include <algorithm>

namespace sim {

ConfigSnapshot ConfigSnapshot::Take(const std::vector<PciFunctionConfig>& functions, const Chipset& chipset) {
  ConfigSnapshot snapshot;
  snapshot.bytes_.reserve(functions.size() * 256);
  // The conventional space of each function as reads answer it; an absent one reads all ones.
  for (const auto& function : functions) {
    const auto bytes = chipset.ConfigBytes({function.bus, function.device, function.function});
    if (bytes.size() < 256) {
      // An absent function still fills its 256 bytes, so that function n starts at byte n * 256,
      // where Value looks for it.
      snapshot.bytes_.insert(snapshot.bytes_.end(), 256, 0xFF);
      continue;
    }
    snapshot.bytes_.insert(snapshot.bytes_.end(), bytes.begin(), bytes.begin() + 256);
  }
  return snapshot;
}

std::uint64_t ConfigSnapshot::Value(std::size_t index, std::uint16_t offset, std::uint8_t width) const {
  std::uint64_t value = 0;
  std::size_t base = index * 256 + offset;
  // Bytes past the function's own 256 count as zero and are not taken from the next function:
  // offset 0xFE at width 4 gives two stored bytes and a zero upper half.
  for (std::size_t i = 0; i < width && offset + i < 256 && base + i < bytes_.size(); ++i) {
    value |= static_cast<std::uint64_t>(bytes_[base + i]) << (8 * i);
  }
  return value;
}

void ConfigSnapshot::Compare(const std::vector<PciFunctionConfig>& functions, const BootScriptReplay& replay,
                             const Chipset& chipset, const ConfigSnapshot& afterPowerOff,
                             S3ResumeResult& result) const {
  for (const auto& write : replay.writes) {
    auto at = std::find_if(functions.begin(), functions.end(), [&](const auto& f) {
      return f.bus == write.bus && f.device == write.device && f.function == write.function;
    });
    // One comparison per register is enough, because the chipset already holds the final value.
    bool seen = std::any_of(result.restored.begin(), result.restored.end(), [&](const auto& r) {
      return r.bus == write.bus && r.device == write.device && r.function == write.function && r.offset == write.offset;
    });
    if (at == functions.end() || seen) {
      continue;
    }
    S3ResumeResult::Register reg{write.bus, write.device, write.function, write.offset, write.width, 0, 0, 0};
    const auto index = static_cast<std::size_t>(at - functions.begin());
    reg.beforeSuspend = Value(index, write.offset, write.width);
    reg.afterPowerOff = afterPowerOff.Value(index, write.offset, write.width);
    reg.afterResume = chipset.ConfigRead(write.bus, write.device, write.function, write.offset, write.width);
    result.restored.push_back(reg);
    if (reg.afterResume != reg.beforeSuspend) {
      result.mismatches.push_back(reg);
    }
  }
}

}  // namespace sim
