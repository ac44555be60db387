// A small board for chipset tests: one device and one bridge on bus 0, one device behind it.
#pragma once
#include "sim/board/Board.h"

namespace test {

inline sim::PciFunctionConfig TestFunction(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                           std::uint16_t vendorId, std::uint16_t deviceId) {
  sim::PciFunctionConfig f;
  f.name = "test";
  f.bus = bus;
  f.device = device;
  f.function = function;
  f.vendorId = vendorId;
  f.deviceId = deviceId;
  return f;
}

inline sim::Board ChipsetTestBoard() {
  sim::Board board;
  board.name = "chipset-test";
  auto device = TestFunction(0, 0x14, 0, 0x1022, 0x790B);
  device.revision = 0x51;
  device.classBase = 0x0C;
  device.classSub = 0x05;
  device.classInterface = 0x01;
  device.headerType = 0x80;
  device.powerOnBytes = {{0x04, 0x06}, {0x2C, 0x22}, {0x4C, 0x11}, {0x0E, 0x7F}};  // 0x0E: the named field wins
  board.pci.push_back(device);
  auto bridge = TestFunction(0, 0x08, 1, 0x1022, 0x14EB);
  bridge.classBase = 0x06;
  bridge.classSub = 0x04;
  bridge.headerType = 0x01;
  bridge.secondaryBus = 1;
  bridge.subordinateBus = 2;
  board.pci.push_back(bridge);
  board.pci.push_back(TestFunction(1, 0, 5, 0x1022, 0x15E2));
  return board;
}

}  // namespace test
