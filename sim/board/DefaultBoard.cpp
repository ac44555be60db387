// The built-in board: the AMD platform the driver was written for, with the integrated devices
// behind the internal bridges 00:08.1 to 00:08.3 and a few ordinary devices elsewhere.
#include "sim/board/Board.h"

namespace sim {
namespace {

constexpr std::uint8_t kMultiFunction = 0x80;
constexpr std::uint8_t kBridge = 0x01;

struct FunctionRow {
  const char* name;
  std::uint8_t bus, device, function;
  std::uint16_t vendorId, deviceId;
  std::uint8_t revision;
  std::uint32_t classCode;  // base << 16 | sub << 8 | interface
  std::uint8_t headerType;
  std::uint8_t secondaryBus = 0, subordinateBus = 0;
};

// Behind the internal bridges every row of the subsystem table answers once, the audio
// coprocessor once, and some functions the table does not know (1022:1639, 1022:15E3) answer
// too; 01:00.7, 02:00.2, 02:00.5-7 and 03:00.2, 03:00.4-7 are absent.
constexpr FunctionRow kFunctions[] = {
    {"host-bridge", 0x00, 0x00, 0, 0x1022, 0x14E8, 0x00, 0x060000, kMultiFunction},
    {"iommu", 0x00, 0x00, 2, 0x1022, 0x14E9, 0x00, 0x080600, 0x00},
    {"dummy-host-bridge-1", 0x00, 0x01, 0, 0x1022, 0x14EA, 0x00, 0x060000, kMultiFunction},
    {"gpp-bridge-nvme", 0x00, 0x01, 1, 0x1022, 0x14ED, 0x00, 0x060400, kBridge, 4, 4},
    {"dummy-host-bridge-8", 0x00, 0x08, 0, 0x1022, 0x14EA, 0x00, 0x060000, kMultiFunction},
    {"internal-bridge-a", 0x00, 0x08, 1, 0x1022, 0x14EB, 0x10, 0x060400, kBridge, 1, 1},
    {"internal-bridge-b", 0x00, 0x08, 2, 0x1022, 0x14EB, 0x10, 0x060400, kBridge, 2, 2},
    {"internal-bridge-c", 0x00, 0x08, 3, 0x1022, 0x14EB, 0x10, 0x060400, kBridge, 3, 3},
    {"smbus", 0x00, 0x14, 0, 0x1022, 0x790B, 0x51, 0x0C0500, kMultiFunction},
    {"lpc-bridge", 0x00, 0x14, 3, 0x1022, 0x790E, 0x51, 0x060100, 0x00},
    // Bus 1, behind 00:08.1.
    {"gpu", 0x01, 0x00, 0, 0x1002, 0x1636, 0xC1, 0x030000, kMultiFunction},
    {"gpu-hd-audio", 0x01, 0x00, 1, 0x1002, 0x1637, 0x00, 0x040300, 0x00},
    {"psp", 0x01, 0x00, 2, 0x1022, 0x15DF, 0x00, 0x108000, 0x00},
    {"usb-a", 0x01, 0x00, 3, 0x1022, 0x1639, 0x00, 0x0C0330, 0x00},
    {"usb-b", 0x01, 0x00, 4, 0x1022, 0x1639, 0x00, 0x0C0330, 0x00},
    {"audio-coprocessor", 0x01, 0x00, 5, 0x1022, 0x15E2, 0x01, 0x048000, 0x00},
    {"hd-audio", 0x01, 0x00, 6, 0x1022, 0x15E3, 0x00, 0x040300, 0x00},
    // Bus 2, behind 00:08.2.
    {"sata-a", 0x02, 0x00, 0, 0x1022, 0x7901, 0x81, 0x010601, kMultiFunction},
    {"sata-b", 0x02, 0x00, 1, 0x1022, 0x7904, 0x81, 0x010601, 0x00},
    {"fch-function-7916", 0x02, 0x00, 3, 0x1022, 0x7916, 0x00, 0x088000, 0x00},
    {"fch-function-7917", 0x02, 0x00, 4, 0x1022, 0x7917, 0x00, 0x088000, 0x00},
    // Bus 3, behind 00:08.3.
    {"sensor-fusion-hub", 0x03, 0x00, 0, 0x1022, 0x15E4, 0x00, 0x118000, kMultiFunction},
    {"sensor-fusion-aux", 0x03, 0x00, 1, 0x1022, 0x15E6, 0x00, 0x118000, 0x00},
    {"usb4-router", 0x03, 0x00, 3, 0x1022, 0x1641, 0x00, 0x0C0340, 0x00},
    // Bus 4, behind 00:01.1.
    {"nvme", 0x04, 0x00, 0, 0x144D, 0xA808, 0x00, 0x010802, 0x00},
};

PciFunctionConfig Function(const FunctionRow& row) {
  PciFunctionConfig config;
  config.name = row.name;
  config.bus = row.bus;
  config.device = row.device;
  config.function = row.function;
  config.vendorId = row.vendorId;
  config.deviceId = row.deviceId;
  config.revision = row.revision;
  config.classBase = static_cast<std::uint8_t>(row.classCode >> 16);
  config.classSub = static_cast<std::uint8_t>(row.classCode >> 8);
  config.classInterface = static_cast<std::uint8_t>(row.classCode);
  config.headerType = row.headerType;
  config.secondaryBus = row.secondaryBus;
  config.subordinateBus = row.subordinateBus;
  return config;
}

Board BuildDefaultBoard() {
  Board board;
  board.name = "default";
  for (const auto& row : kFunctions) {
    board.pci.push_back(Function(row));
  }
  // The NVMe drive carries its own subsystem IDs (144D:A801) from power-on.
  for (auto& function : board.pci) {
    if (function.vendorId == 0x144D) {
      function.powerOnBytes = {{0x2C, 0x4D}, {0x2D, 0x14}, {0x2E, 0x01}, {0x2F, 0xA8}};
    }
  }

  // First strap: output enabled (bit 23) driving 0 (bit 22) while the pin reads 1 (bit 16):
  // level 0. Second strap: input, pin reads 1: level 1. Audio subsystem ID 0x5083.
  board.mmio[0xFED8174C] = 0x00810000;
  board.mmio[0xFED8157C] = 0x00150000;
  board.msrs[0xC0010058] = 0xE0000021;  // MMIO configuration base, enabled (bit 0)

  std::vector<std::uint8_t> setup(34, 0);
  setup[2] = 1;
  board.amdPlatformSetup = setup;

  board.pcds = {
      {"A1AFF049-FDEB-442A-B320-13AB4CB72BBC", 0x30000, 0},  // ScriptDataAddressSetting
      {std::nullopt, 678, 0},                               // SmmScriptDataAddressSetting
      {std::nullopt, 565, 0},                               // AmdS3PrivateDataSetting
      {std::nullopt, 566, 0},                               // AmdS3TableSetting
      {std::nullopt, 567, 0x4000},                          // AmdS3TableSizeSetting
      {std::nullopt, 568, 0},                               // AmdS3CommBufferSetting
  };
  return board;
}

}  // namespace

// Built once: every board file is read onto a copy of it, and copying costs less than building.
Board DefaultBoard() {
  static const Board board = BuildDefaultBoard();
  return board;
}

}  // namespace sim
