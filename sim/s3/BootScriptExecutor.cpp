/*
 * Turns a boot script table into a flat list of configuration writes and then performs them, in
 * two separate passes. While the decoder hands over entries, PlanEntry checks each one and appends
 * its writes to the replay's list. The caller's writer is called only after decoding has finished
 * without an error from either side. The size lookup and the writer are plain callbacks; the two
 * functions at the end build them from a chipset, which must outlive them because both hold it by
 * reference.
 */
#include "sim/s3/BootScriptExecutor.h"

#include <fmt/format.h>

#include <algorithm>

#include "boot_script/BootScriptFormat.h"
#include "sim/chipset/Chipset.h"
#include "sim/chipset/PciConfigSpace.h"

namespace sim {
namespace {


bool IsFifo(std::uint32_t width) { return width >= EfiBootScriptWidthFifoUint8 && width <= EfiBootScriptWidthFifoUint64; }
bool IsFill(std::uint32_t width) { return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64; }

// Assembles datum number `index` with its first byte lowest, so the bytes CD AB at width 2 give
// 0xABCD. It checks no bounds: the data must hold at least (index + 1) * bytes bytes.
std::uint64_t Datum(const std::vector<std::uint8_t>& data, std::size_t index, std::uint8_t bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t i = 0; i < bytes; ++i) {
    value |= std::uint64_t{data[index * bytes + i]} << (8 * i);
  }
  return value;
}

// The writes of one entry, or the reason it cannot be executed.
std::optional<BootScriptError> PlanEntry(const BootScriptEntry& entry, const PciConfigSizeOf& sizeOf,
                                         std::vector<PciConfigWriteAccess>& plan) {
  auto fail = [&](const std::string& what) {
    return BootScriptError{entry.offset, fmt::format("offset 0x{:x}: {}", entry.offset, what)};
  };
  std::uint8_t bytes = BootScriptWidthBytes(entry.width);
  std::uint8_t bus = static_cast<std::uint8_t>(entry.address >> 24);
  std::uint8_t device = static_cast<std::uint8_t>(entry.address >> 16);
  std::uint8_t function = static_cast<std::uint8_t>(entry.address >> 8);
  // The register number sits in the upper 32 bits when they are not zero, otherwise in the lowest
  // byte. Address 0x00020140 is bus 0, device 2, function 1, register 0x40; with 0x100 in the
  // upper half the low byte is ignored and the register is 0x100.
  std::uint32_t extended = static_cast<std::uint32_t>(entry.address >> 32);
  std::uint32_t reg = extended != 0 ? extended : static_cast<std::uint32_t>(entry.address & 0xFF);
  if (device > 31 || function > 7) {
    return fail(fmt::format("address 0x{:x} names device {} function {}, beyond a bus", entry.address, device,
                            function));
  }
  // Only the extended register form reaches past the first 256 bytes, and only on a function
  // with extended space.
  std::uint64_t limit = kPciConfigSize;
  if (extended != 0 && sizeOf) {
    limit = sizeOf(bus, device, function);
  }
  for (std::uint32_t i = 0; i < entry.count; ++i) {
    // The sum is formed in 64 bits, so a large register or count cannot wrap around and slip under
    // the limit. Register 0x40 with width 4 and count 3 gives 0x40, 0x44 and 0x48.
    std::uint64_t at = IsFifo(entry.width) ? reg : reg + std::uint64_t{i} * bytes;
    if (at % bytes != 0) {
      return fail(fmt::format("register 0x{:x} is not aligned for a {}-byte write", at, bytes));
    }
    if (at + bytes > limit) {
      return fail(fmt::format("register 0x{:x} with {} bytes lies outside the configuration space", at, bytes));
    }
    std::uint64_t value = Datum(entry.data, IsFill(entry.width) ? 0 : i, bytes);
    // The limit check has bounded `at`, so with limits of 256 or 4096 the narrowing to 16 bits
    // loses nothing.
    plan.push_back({bus, device, function, static_cast<std::uint16_t>(at), bytes, value, entry.offset});
  }
  return std::nullopt;
}

}  // namespace

BootScriptReplay ExecuteBootScript(std::span<const std::uint8_t> table, const PciConfigWriter& write,
                                   const PciConfigSizeOf& sizeOf, ReplayEntries entries) {
  BootScriptReplay replay;
  // Each entry is planned as it is decoded; the plan is the list of writes made, once the
  // whole table has decoded and every entry has passed. Reserved for one write per shortest
  // entry, up to a cap.
  constexpr std::size_t kShortestEntry = sizeof(PciConfigWriteRecord) + 1;
  constexpr std::size_t kReserveCap = 4096;
  replay.writes.reserve(std::min(table.size() / kShortestEntry, kReserveCap));
  std::size_t decoded = 0;
  std::optional<BootScriptError> planError;
  std::vector<BootScriptEntry> kept;
  replay.script = DecodeBootScript(table, [&](const BootScriptEntry& entry) {
    ++decoded;
    if (entries == ReplayEntries::Kept) kept.push_back(entry);
    // Planning stops at the first failing entry while decoding goes on. The failing entry may
    // already have added some of its writes, which is why the list is cleared below.
    if (!planError) planError = PlanEntry(entry, sizeOf, replay.writes);
  });
  replay.script.entries = std::move(kept);
  // A decoding error names the table's fault before any entry's.
  if (replay.script.error || planError) {
    replay.error = replay.script.error ? replay.script.error : planError;
    replay.writes.clear();
    return replay;
  }
  for (const auto& access : replay.writes) {
    write(access);
  }
  replay.entriesExecuted = decoded;
  return replay;
}

PciConfigSizeOf ChipsetConfigSizes(const Chipset& chipset) {
  return [&chipset](std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    return chipset.ConfigSize({bus, device, function});
  };
}

PciConfigWriter ChipsetConfigWriter(Chipset& chipset) {
  return [&chipset](const PciConfigWriteAccess& access) {
    // The low half goes first: 0x1122334455667788 at 0x10 becomes 0x55667788 at 0x10, then
    // 0x11223344 at 0x14.
    if (access.width == 8) {
      chipset.ConfigWrite(access.bus, access.device, access.function, access.offset, 4,
                          access.value & 0xFFFFFFFFu);
      chipset.ConfigWrite(access.bus, access.device, access.function, static_cast<std::uint16_t>(access.offset + 4),
                          4, access.value >> 32);
      return;
    }
    chipset.ConfigWrite(access.bus, access.device, access.function, access.offset, access.width, access.value);
  };
}

}  // namespace sim
