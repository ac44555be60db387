// A small board for chipset tests: one device and one bridge on bus 0, one device behind it.
#pragma once
#include "sim/board/Board.h"

namespace test {

inline sim::Board ChipsetTestBoard() {
  sim::Board board;
  board.name = "chipset-test";
  board.pci = {
      {.name = "test",
       .device = 0x14,
       .vendorId = 0x1022,
       .deviceId = 0x790B,
       .revision = 0x51,
       .classBase = 0x0C,
       .classSub = 0x05,
       .classInterface = 0x01,
       .headerType = 0x80,
       .powerOnBytes = {{0x04, 0x06}, {0x2C, 0x22}, {0x4C, 0x11}, {0x0E, 0x7F}}},  // 0x0E: the named field wins
      {.name = "test",
       .device = 0x08,
       .function = 1,
       .vendorId = 0x1022,
       .deviceId = 0x14EB,
       .classBase = 0x06,
       .classSub = 0x04,
       .headerType = 0x01,
       .secondaryBus = 1,
       .subordinateBus = 2},
      {.name = "test", .bus = 1, .function = 5, .vendorId = 0x1022, .deviceId = 0x15E2},
  };
  return board;
}

}  // namespace test
