/*
 * Carries configuration accesses from both PCI protocols to the config space held in ChipsetState.
 * ConfigTransfer settles width, alignment and range for the whole request first, so a refused call
 * reaches neither registers nor log. It then looks the function up once and passes each element to
 * LoggedConfigRead or LoggedConfigWrite, which append one configLog entry after the access
 * returns.
 */
#include "sim/chipset/ChipsetState.h"

namespace sim::detail {

static_assert(UINT32{EfiPciIoWidthFifoUint8} == EfiPciWidthFifoUint8 &&
                  UINT32{EfiPciIoWidthFillUint8} == EfiPciWidthFillUint8 &&
                  UINT32{EfiPciIoWidthMaximum} == EfiPciWidthMaximum,
              "both protocols' width enums share one layout");

std::uint64_t LoggedConfigRead(ChipsetState& state, const PciConfigSpace::Located& function, std::uint16_t offset,
                               std::uint8_t width, ConfigPath path) {
  const std::uint64_t value = state.config.Read(function, offset, width);
  const PciLocation& at = function.at;
  state.configLog.push_back(
      {false, at.bus, at.device, at.function, offset, width, value, function.Present(), path, at.segment});
  return value;
}

void LoggedConfigWrite(ChipsetState& state, const PciConfigSpace::Located& function, std::uint16_t offset,
                       std::uint8_t width, std::uint64_t value, ConfigPath path) {
  // The log entry holds the value as requested; read-only bits or an absent function can keep it
  // from being stored.
  state.config.Write(function, offset, width, value);
  const PciLocation& at = function.at;
  state.configLog.push_back(
      {true, at.bus, at.device, at.function, offset, width, value, function.Present(), path, at.segment});
}

EFI_STATUS ConfigTransfer(ChipsetState& state, bool write, UINT32 width, PciLocation at, UINT64 reg, UINTN count,
                          VOID* buffer, ConfigPath path, EFI_STATUS outOfRange) {
  // Both width enums share one layout: Uint8..Uint64, then Fifo, then Fill.
  if (width >= EfiPciWidthMaximum || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Within each group the low two bits give the size: FifoUint16 is 5, 5 & 3 is 1, so 2 bytes.
  const std::uint8_t size = static_cast<std::uint8_t>(1u << (width & 3));
  const bool fifo = width >= EfiPciWidthFifoUint8 && width <= EfiPciWidthFifoUint64;
  const bool fill = width >= EfiPciWidthFillUint8;
  if (reg % size != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A function's own size: 256 bytes, or 4096 with extended space.
  const PciConfigSpace::Located function = state.config.Locate(at);
  const UINT64 limit = state.config.SizeOf(function);
  if (reg >= limit) {
    return outOfRange;
  }
  // Fifo accesses stay on one register; the others walk up from it.
  const UINT64 span = fifo ? size : (count > limit ? limit + 1 : count * size);
  if (count != 0 && reg + span > limit) {
    return outOfRange;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    auto offset = static_cast<std::uint16_t>(fifo ? reg : reg + i * size);
    // Fill uses the first buffer element throughout: a write repeats it, a read leaves the last
    // register's value there.
    std::uint8_t* element = fill ? bytes : bytes + i * size;
    if (write) {
      LoggedConfigWrite(state, function, offset, size, LoadLittleEndian(element, size), path);
    } else {
      StoreLittleEndian(element, size, LoggedConfigRead(state, function, offset, size, path));
    }
  }
  return EFI_SUCCESS;
}

}  // namespace sim::detail
