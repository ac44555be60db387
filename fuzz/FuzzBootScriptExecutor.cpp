// The S3 resume executor over arbitrary script tables, writing into the default board's
// configuration space: nothing is written from a table that fails a check, and every write
// is one naturally aligned access inside a function's configuration space.
#include "FuzzSupport.h"
#include "sim/chipset/Chipset.h"
#include "sim/s3/BootScriptExecutor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::FaultLog faults;
  static sim::Board board = sim::DefaultBoard();
  static sim::Chipset chipset(board, faults);
  static sim::PciConfigWriter chipsetWriter = sim::ChipsetConfigWriter(chipset);

  std::size_t writes = 0;
  auto write = [&](const sim::PciConfigWriteAccess& access) {
    FUZZ_CHECK(access.width == 1 || access.width == 2 || access.width == 4 || access.width == 8);
    FUZZ_CHECK(access.offset % access.width == 0 && access.offset + access.width <= 0x1000);
    FUZZ_CHECK(access.device < 32 && access.function < 8);
    FUZZ_CHECK(access.entryOffset < size);
    ++writes;
    chipsetWriter(access);
  };
  sim::BootScriptReplay replay = sim::ExecuteBootScript(std::span<const std::uint8_t>(data, size), write);
  if (replay.error) {
    FUZZ_CHECK(writes == 0 && replay.writes.empty());
  } else {
    FUZZ_CHECK(replay.writes.size() == writes && replay.entriesExecuted == replay.script.entries.size());
  }
  return 0;
}
