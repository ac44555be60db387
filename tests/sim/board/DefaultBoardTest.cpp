// The default board carries what the driver's integrated-device pass and its start-up need.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/board/Board.h"
#include "sim/chipset/Chipset.h"

namespace {

// Bit 23 selects the source: when set, the level is the driven value in bit 22, otherwise the
// input in bit 16. A register with bits 23 and 16 set and bit 22 clear therefore gives 0.
std::uint8_t StrapLevel(std::uint32_t reg) { return (reg & (1u << 23)) ? (reg >> 22) & 1 : (reg >> 16) & 1; }

// Members are built in declaration order, and chipset takes board and faults, so it has to stay
// last.
class DefaultBoardTest : public ::testing::Test {
 protected:
  sim::Board board = sim::DefaultBoard();
  sim::FaultLog faults;
  sim::Chipset chipset{board, faults};
};

TEST_F(DefaultBoardTest, InternalBridgesLeadToBusesOneToThreeWhereEveryKnownIntegratedDeviceAnswers) {
  // (Device ID, Vendor ID) of every function that takes the default subsystem ID, and the audio coprocessor.
  const std::pair<std::uint16_t, std::uint16_t> known[] = {
      {0x1636, 0x1002}, {0x1637, 0x1002}, {0x15DF, 0x1022}, {0x15E4, 0x1022}, {0x15E6, 0x1022}, {0x1641, 0x1022},
      {0x7901, 0x1022}, {0x7904, 0x1022}, {0x7916, 0x1022}, {0x7917, 0x1022}, {0x15E2, 0x1022}};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> found;
  int absent = 0, unknown = 0;
  for (std::uint8_t bridge = 1; bridge <= 3; ++bridge) {
    EXPECT_EQ(chipset.ConfigRead(0, 8, bridge, 0x0E, 1) & 0x7F, 1u);
    auto secondary = static_cast<std::uint8_t>(chipset.ConfigRead(0, 8, bridge, 0x19, 1));
    EXPECT_EQ(secondary, bridge);
    for (std::uint8_t function = 0; function < 8; ++function) {
      auto ids = static_cast<std::uint32_t>(chipset.ConfigRead(secondary, 0, function, 0x00, 4));
      // The vendor ID is the low half of the dword and the device ID the high half: 0x16361002
      // becomes {0x1636, 0x1002}, the order used in known.
      std::pair<std::uint16_t, std::uint16_t> id{static_cast<std::uint16_t>(ids >> 16), static_cast<std::uint16_t>(ids)};
      if (ids == 0xFFFFFFFF) {
        ++absent;
      } else if (std::find(std::begin(known), std::end(known), id) != std::end(known)) {
        found.push_back(id);
      } else {
        ++unknown;
      }
    }
  }
  // Bus order differs from the order of the table, so both lists are sorted. Comparing whole
  // vectors also fails on a device found twice.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected(std::begin(known), std::end(known));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);  // each exactly once
  // The scan must also meet empty function slots and devices outside the table, so that both of
  // those outcomes occur on this board.
  EXPECT_GT(absent, 0);
  EXPECT_GT(unknown, 0);
}

TEST_F(DefaultBoardTest, StrapsSelectTheMiddleAudioSubsystemIdAndTheFirstUsesItsOutputDriver) {
  auto first = board.mmio.at(0xFED8174C);
  auto second = board.mmio.at(0xFED8157C);
  EXPECT_EQ(StrapLevel(first), 0);
  EXPECT_EQ(StrapLevel(second), 1);
  // A reader that ignored output enable would see the pin at 1 on the first strap.
  EXPECT_NE(first & (1u << 23), 0u);
  EXPECT_NE(first & (1u << 16), 0u);
}

TEST_F(DefaultBoardTest, StartUpSettingsAreThoseOfTheRealPlatform) {
  EXPECT_EQ(board.msrs.at(0xC0010058) & 1, 1u);
  ASSERT_TRUE(board.amdPlatformSetup.has_value());
  // The size is asserted first because the lines below index the first three bytes.
  ASSERT_EQ(board.amdPlatformSetup->size(), 34u);
  EXPECT_EQ((*board.amdPlatformSetup)[0], 0);
  EXPECT_EQ((*board.amdPlatformSetup)[1], 0);
  EXPECT_EQ((*board.amdPlatformSetup)[2], 1);
  auto size = std::find_if(board.pcds.begin(), board.pcds.end(),
                           [](const sim::PcdSeed& seed) { return !seed.tokenSpace && seed.token == 567; });
  ASSERT_NE(size, board.pcds.end());
  EXPECT_EQ(size->value, 0x4000u);
  for (const auto& seed : board.pcds) {
    EXPECT_TRUE(seed.token == 567 || seed.value == 0) << seed.token;
  }
  EXPECT_TRUE(board.omit.empty());
  EXPECT_FALSE(board.debuggerAttached);
}

TEST_F(DefaultBoardTest, MultiFunctionDevicesSayTheyAre) {
  for (const auto& f : board.pci) {
    // True when the same bus and device hold a function other than 0. Bit 7 of function 0's header
    // type must then be set, and must be clear when it stands alone.
    bool siblings = std::any_of(board.pci.begin(), board.pci.end(), [&](const sim::PciFunctionConfig& other) {
      return other.bus == f.bus && other.device == f.device && other.function != 0;
    });
    if (f.function == 0) {
      EXPECT_EQ((f.headerType & 0x80) != 0, siblings) << f.name;
    } else {
      // Enumeration looks at function 0 first and skips the device if nothing answers there, so a
      // higher function needs it.
      EXPECT_TRUE(chipset.FunctionPresent(f.bus, f.device, 0)) << f.name;
    }
  }
}

}  // namespace
