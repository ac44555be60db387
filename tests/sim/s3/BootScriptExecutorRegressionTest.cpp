// Found by fuzz_boot_script_executor: an entry in the extended register form naming a register
// past the 256 bytes of a function's configuration space (or one whose end wraps around 32
// bits) was planned as a write, and the chipset then refused it by throwing out of the resume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_script/BootScriptFormat.h"
#include "sim/chipset/Chipset.h"
#include "sim/s3/BootScriptExecutor.h"

namespace {

// The minimised table: the header, one 32-bit write of 0x11223344 to bus 1, device 0,
// function 0 in the extended register form, and the terminator.
std::vector<std::uint8_t> OneExtendedWrite(std::uint32_t extendedRegister) {
  std::vector<std::uint8_t> table = {0xAA, 0x00, 0x0D, 0x01, 0x00, 39, 0, 0, 0, 0, 0, 0, 0,  // header
                                     0x04, 0x00, 23,   2,    0,    0,  0, 1, 0, 0, 0};      // write, Uint32, 1
  std::uint64_t address = std::uint64_t{extendedRegister} << 32 | 0x01000000;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  table.insert(table.end(), bytes, bytes + 8);
  table.insert(table.end(), {0x44, 0x33, 0x22, 0x11, 0xFF, 0x00, 0x03});
  return table;
}

TEST(BootScriptExecutorRegression, ExtendedRegistersOutsideTheConfigurationSpaceAreRefusedUnwritten) {
  struct Case {
    std::uint32_t extendedRegister;
    bool executed;
  };
  for (Case c : {Case{0xFC, true}, Case{0x100, false}, Case{0xFFC, false}, Case{0xFFFFFFFC, false}}) {
    sim::FaultLog faults;
    sim::Board board = sim::DefaultBoard();
    sim::Chipset chipset(board, faults);
    std::uint64_t before = chipset.ConfigRead(1, 0, 0, 0xFC, 4);
    auto table = OneExtendedWrite(c.extendedRegister);
    ASSERT_FALSE(sim::DecodeBootScript(table).error) << "the table itself is well formed";

    sim::BootScriptReplay replay;
    ASSERT_NO_THROW(replay = sim::ExecuteBootScript(table, sim::ChipsetConfigWriter(chipset)))
        << std::hex << c.extendedRegister;
    EXPECT_EQ(!replay.error.has_value(), c.executed) << std::hex << c.extendedRegister;
    if (c.executed) {
      ASSERT_EQ(replay.writes.size(), 1u);
      EXPECT_EQ(chipset.ConfigRead(1, 0, 0, 0xFC, 4), 0x11223344u);
    } else {
      EXPECT_TRUE(replay.writes.empty());
      EXPECT_EQ(replay.error->offset, 13u) << "the entry is named";
      EXPECT_EQ(chipset.ConfigRead(1, 0, 0, 0xFC, 4), before);
    }
  }
}

}  // namespace
