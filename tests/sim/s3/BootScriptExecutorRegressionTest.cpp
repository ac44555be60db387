// Found by fuzz_boot_script_executor: an entry in the extended register form naming a register
// past a function's configuration space (or one whose end wraps around 32 bits) was planned as
// a write, and the chipset then refused it by throwing out of the resume. A function with
// extended space takes the registers behind its first 256 bytes.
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
    std::uint16_t configSize;  // of function 1:0.0
    std::uint32_t extendedRegister;
    bool executed;
  };
  const Case cases[] = {
      {256, 0xFC, true},   {256, 0x100, false},  {256, 0xFFC, false},        {256, 0xFFFFFFFC, false},
      {4096, 0x100, true}, {4096, 0xFFC, true},  {4096, 0x1000, false},      {4096, 0xFFFFFFFC, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.configSize << " bytes, register 0x" << std::hex << c.extendedRegister);
    sim::FaultLog faults;
    sim::Board board = sim::DefaultBoard();
    for (auto& function : board.pci) {
      if (function.bus == 1 && function.device == 0 && function.function == 0) function.configSize = c.configSize;
    }
    sim::Chipset chipset(board, faults);
    const std::uint16_t probe = c.executed ? static_cast<std::uint16_t>(c.extendedRegister) : 0xFC;
    std::uint64_t before = chipset.ConfigRead(1, 0, 0, probe, 4);
    auto table = OneExtendedWrite(c.extendedRegister);
    ASSERT_FALSE(sim::DecodeBootScript(table).error) << "the table itself is well formed";

    sim::BootScriptReplay replay;
    ASSERT_NO_THROW(replay = sim::ExecuteBootScript(table, sim::ChipsetConfigWriter(chipset),
                                                    sim::ChipsetConfigSizes(chipset)));
    EXPECT_EQ(!replay.error.has_value(), c.executed);
    if (c.executed) {
      ASSERT_EQ(replay.writes.size(), 1u);
      EXPECT_EQ(chipset.ConfigRead(1, 0, 0, probe, 4), 0x11223344u);
    } else {
      EXPECT_TRUE(replay.writes.empty());
      EXPECT_EQ(replay.error->offset, 13u) << "the entry is named";
      EXPECT_EQ(chipset.ConfigRead(1, 0, 0, probe, 4), before);
    }
  }
}

}  // namespace
