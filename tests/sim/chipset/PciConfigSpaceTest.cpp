// Configuration space as the hardware holds it: power-on images, absent functions, read-only
// identification bytes, and power-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "ChipsetTestBoard.h"
#include "sim/chipset/Chipset.h"
#include "sim/chipset/PciConfigSpace.h"

namespace {

// Checks the bytes of configuration space from the platform's side, first through a chipset built
// on the small test board, then on a bare PciConfigSpace built from hand-made functions. The tests
// mostly write through the direct accessors, read back, and compare with the power-on image or
// with what the masks let through. Values are little-endian, so the byte at the lowest offset is
// the lowest byte of the result. PowerOff brings the power-on image back, and one test uses it
// between writes to start afresh.
class ConfigSpace : public ::testing::Test {
 protected:
  sim::Board board = test::ChipsetTestBoard();
  sim::FaultLog faults;
  // Members are built in declaration order, so the board and the fault log must stand above the
  // chipset that is constructed from them.
  sim::Chipset chipset{board, faults};
};

TEST_F(ConfigSpace, PowerOnImageHoldsTheNamedFieldsAndThePowerOnBytes) {
  struct Expect {
    std::uint8_t bus, device, function;
    std::uint16_t offset;
    std::uint8_t width;
    std::uint64_t value;
  };
  // Bytes that neither a named field nor powerOnBytes sets read as zero: 0x4C holds 0x11 and the
  // three bytes after it are 0, giving 0x00000011.
  const Expect cases[] = {
      {0, 0x14, 0, 0x00, 4, 0x790B1022},  // IDs
      {0, 0x14, 0, 0x08, 4, 0x0C050151},  // class, revision
      {0, 0x14, 0, 0x0E, 1, 0x80},        // header type beats powerOnBytes
      {0, 0x14, 0, 0x04, 2, 0x0006},
      {0, 0x14, 0, 0x2C, 1, 0x22},
      {0, 0x14, 0, 0x4C, 4, 0x00000011},
      {0, 0x14, 0, 0x10, 8, 0},
      {0, 0x08, 1, 0x0E, 1, 0x01},
      {0, 0x08, 1, 0x18, 4, 0x00020100},  // primary 0, secondary 1, subordinate 2
      {0, 0x08, 1, 0x08, 4, 0x06040000},
      {1, 0x00, 5, 0x00, 4, 0x15E21022},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chipset.ConfigRead(c.bus, c.device, c.function, c.offset, c.width), c.value)
        << "at " << int(c.bus) << ":" << int(c.device) << "." << int(c.function) << " offset " << c.offset;
  }
}

TEST_F(ConfigSpace, AbsentFunctionsReadAllOnesInEveryWidthAndDropWrites) {
  const std::pair<std::uint8_t, std::uint64_t> widths[] = {
      {1, 0xFF}, {2, 0xFFFF}, {4, 0xFFFFFFFF}, {8, 0xFFFFFFFFFFFFFFFF}};
  // Absent: another function of a present device, a device on a populated bus, an empty bus.
  const std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> absent[] = {{0, 0x14, 1}, {1, 0, 0}, {7, 3, 2}};
  for (auto [bus, device, function] : absent) {
    EXPECT_FALSE(chipset.FunctionPresent(bus, device, function));
    chipset.ConfigWrite(bus, device, function, 0x4C, 4, 0x12345678);
    chipset.ConfigWrite(bus, device, function, 0x00, 4, 0);
    for (auto [width, ones] : widths) {
      // The 8-byte read covers 0x48 to 0x4F and is the only one here that reaches 0x4C, so it
      // would show the first write had it been kept.
      EXPECT_EQ(chipset.ConfigRead(bus, device, function, 0x48, width), ones);
      EXPECT_EQ(chipset.ConfigRead(bus, device, function, 0x00, width), ones);
    }
  }
  EXPECT_TRUE(chipset.FunctionPresent(1, 0, 5));
}

TEST_F(ConfigSpace, IdentificationBytesAreReadOnlyAndEveryOtherByteTakesAWrite) {
  std::uint8_t before[256];
  for (std::uint16_t offset = 0; offset < 256; ++offset) {
    // Each byte is saved before its own write, and one-byte writes leave the later offsets alone,
    // so before holds the power-on image.
    before[offset] = static_cast<std::uint8_t>(chipset.ConfigRead(0, 0x14, 0, offset, 1));
    chipset.ConfigWrite(0, 0x14, 0, offset, 1, 0xA5);
  }
  for (std::uint16_t offset = 0; offset < 256; ++offset) {
    bool readOnly = offset <= 0x03 || (offset >= 0x08 && offset <= 0x0B) || offset == 0x0E;
    EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, offset, 1), readOnly ? before[offset] : 0xA5u) << "offset " << offset;
  }
  // A wide write across read-only and writable bytes changes only the writable ones.
  chipset.ConfigWrite(0, 0x14, 0, 0x08, 8, 0x0102030405060708);
  // Offsets 0x08 to 0x0F were sent 08 07 06 05 04 03 02 01. The first four keep 51 01 05 0C and
  // 0x0E keeps 80, while 0x0C, 0x0D and 0x0F take 04, 03 and 01.
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x08, 8), 0x018003040C050151u);
  chipset.ConfigWrite(0, 0x14, 0, 0x4C, 4, 0x50831022);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x4C, 4), 0x50831022u);
}

TEST_F(ConfigSpace, PowerOffRestoresThePowerOnValues) {
  chipset.ConfigWrite(0, 0x14, 0, 0x4C, 4, 0x50831022);
  chipset.ConfigWrite(0, 0x14, 0, 0x04, 2, 0x0407);
  chipset.ConfigWrite(0, 0x08, 1, 0x18, 4, 0x00090900);
  // This function has no powerOnBytes, so its 0x4C must return to zero and not to another
  // function's 0x11.
  chipset.ConfigWrite(1, 0, 5, 0x4C, 4, 0xFFFFFFFF);
  chipset.PowerOff();
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x4C, 4), 0x11u);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x04, 2), 0x0006u);
  EXPECT_EQ(chipset.ConfigRead(0, 0x08, 1, 0x18, 4), 0x00020100u);
  EXPECT_EQ(chipset.ConfigRead(1, 0, 5, 0x4C, 4), 0u);
  EXPECT_EQ(chipset.ConfigRead(1, 0, 5, 0x00, 4), 0x15E21022u);
}

TEST_F(ConfigSpace, PlatformSideAccessesOutsideTheSpaceThrow) {
  // 0xFE plus 4 bytes ends at 0x102, past the 0x100-byte space; the 8 bytes at 0xF8 below end
  // exactly at 0x100 and are accepted.
  EXPECT_THROW(chipset.ConfigRead(0, 0x14, 0, 0xFE, 4), std::out_of_range);
  EXPECT_THROW(chipset.ConfigRead(0, 0x14, 0, 0x00, 3), std::out_of_range);
  EXPECT_THROW(chipset.ConfigWrite(0, 0x14, 0, 0x100, 1, 0), std::out_of_range);
  EXPECT_NO_THROW(chipset.ConfigRead(0, 0x14, 0, 0xF8, 8));
}

// Functions given in any order, at the corners of the location space, each keep their own bytes.
TEST(ConfigSpaceLocations, EveryLocationIsItsOwnFunctionAndTheyListAscending) {
  const sim::PciLocation at[] = {{255, 31, 7}, {0, 0, 0}, {0, 31, 7}, {255, 0, 0}, {7, 3, 1}};
  std::vector<sim::PciFunctionConfig> functions;
  for (std::size_t i = 0; i < std::size(at); ++i) {
    functions.push_back({.name = "test",
                         .bus = at[i].bus,
                         .device = at[i].device,
                         .function = at[i].function,
                         .vendorId = 0x1022,
                         .deviceId = static_cast<std::uint16_t>(0x100 + i)});
  }
  sim::PciConfigSpace space(functions);
  // All writes come before the first read, so two locations sharing storage would show the later
  // marker in both.
  for (std::size_t i = 0; i < std::size(at); ++i) {
    space.Write(at[i], 0x40, 4, 0xC0DE0000 + i);
  }
  for (std::size_t i = 0; i < std::size(at); ++i) {
    EXPECT_TRUE(space.Present(at[i]));
    EXPECT_EQ(space.Read(at[i], 0x00, 4), (0x100u + i) << 16 | 0x1022u) << i;
    EXPECT_EQ(space.Read(at[i], 0x40, 4), 0xC0DE0000 + i) << i;
  }
  EXPECT_FALSE(space.Present({255, 31, 6}));
  // Device 32 cut to five bits, or function 8 cut to three, would become 0:0.0, which is present;
  // both must count as absent instead.
  EXPECT_FALSE(space.Present({0, 32, 0}));
  EXPECT_EQ(space.Read({0, 0, 8}, 0x00, 2), 0xFFFFu);
  EXPECT_EQ(space.Locations(), (std::vector<sim::PciLocation>{{0, 0, 0}, {0, 31, 7}, {7, 3, 1}, {255, 0, 0},
                                                              {255, 31, 7}}));
}

// A status register as hardware has it: error bits cleared by writing one, reserved bits fixed;
// and a BAR whose size bits cannot be written.
TEST(ConfigSpaceMasks, ReadOnlyBitsKeepTheirValueAndWriteOneToClearBitsClearOnOne) {
  auto f = sim::PciFunctionConfig{.name = "test", .device = 3, .vendorId = 0x8086, .deviceId = 0x1234};
  f.powerOnBytes = {{0x06, 0x10}, {0x07, 0xF9}};  // capabilities list; every error bit set
  // The bits of 0x07 are split between 0x06 read-only and 0xF9 write-one-to-clear. The empty mask
  // at 0x00 must not open up the vendor ID, which the write of zero near the end checks.
  f.readOnlyMasks = {{0x06, 0xFF}, {0x07, 0x06}, {0x10, 0xFF}, {0x11, 0x0F}, {0x00, 0x00}};
  f.writeOneToClearMasks = {{0x07, 0xF9}, {0x02, 0xFF}};  // 0x02: the device ID stays read-only
  sim::PciConfigSpace space({f});
  const sim::PciLocation at{0, 3, 0};
  // In the high byte, 0xF9 with bit 0x20 cleared gives 0xD9; the low byte stays 0x10.
  space.Write(at, 0x06, 2, 0x2000 | 0x00FF);  // clears bit 13 only; the low byte is read-only
  EXPECT_EQ(space.Read(at, 0x06, 2), 0xD910u);
  space.Write(at, 0x06, 2, 0x0000);  // zeros leave W1C bits as they are
  EXPECT_EQ(space.Read(at, 0x06, 2), 0xD910u);
  space.Write(at, 0x06, 2, 0xFFFF);
  EXPECT_EQ(space.Read(at, 0x06, 2), 0x0010u);
  space.Write(at, 0x10, 4, 0xFFFFFFFF);  // a 4 KiB BAR: bits 11..0 read-only at 0
  EXPECT_EQ(space.Read(at, 0x10, 4), 0xFFFFF000u);
  space.Write(at, 0x00, 4, 0);
  EXPECT_EQ(space.Read(at, 0x00, 4), 0x12348086u);
  space.PowerOff();
  EXPECT_EQ(space.Read(at, 0x06, 2), 0xF910u);
}

// The identification bytes hold against writes of every width at every offset near them,
// whether or not the board gives the function masks of its own and whatever its size; and
// functions stored beside one another keep their own bytes.
TEST(ConfigSpaceMasks, IdentificationBytesHoldWithOrWithoutBoardMasks) {
  auto plain = sim::PciFunctionConfig{.name = "plain", .device = 1, .vendorId = 0x1022, .deviceId = 0x1111};
  auto extended = sim::PciFunctionConfig{.name = "extended", .device = 2, .vendorId = 0x1022, .deviceId = 0x2222};
  extended.configSize = sim::kPciExtendedConfigSize;
  auto masked = sim::PciFunctionConfig{.name = "masked", .device = 3, .vendorId = 0x1022, .deviceId = 0x3333};
  masked.readOnlyMasks = {{0x40, 0xF0}};
  auto last = sim::PciFunctionConfig{.name = "last", .device = 4, .vendorId = 0x1022, .deviceId = 0x4444};
  for (auto* f : {&plain, &extended, &masked, &last}) {
    f->revision = 0x5A;
    f->classBase = 0x02;
    f->headerType = 0x80;
  }
  // The list is not in device order, and the larger function stands between smaller ones in either
  // order, so bytes found by assuming a fixed size or the given order would be the wrong ones.
  sim::PciConfigSpace space({plain, masked, extended, last});
  const std::uint16_t kIdentification[] = {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0E};
  for (const std::uint8_t device : {1, 2, 3, 4}) {
    const sim::PciLocation at{0, device, 0};
    std::uint8_t before[0x20];
    for (std::uint16_t offset = 0; offset < 0x20; ++offset) before[offset] = static_cast<std::uint8_t>(space.Read(at, offset, 1));
    for (const std::uint8_t width : {1, 2, 4, 8}) {
      // Takes in unaligned offsets as well, and stops where the access would leave the 0x20 bytes
      // saved in before. Four bytes at 0x06 turn 0x06 and 0x07 into 0xFF but leave 0x5A at 0x08.
      for (std::uint16_t offset = 0; offset + width <= 0x20; ++offset) {
        space.Write(at, offset, width, ~0ull);
        for (std::uint16_t byte = offset; byte < offset + width; ++byte) {
          const bool identification = std::find(std::begin(kIdentification), std::end(kIdentification), byte) !=
                                      std::end(kIdentification);
          EXPECT_EQ(space.Read(at, byte, 1), identification ? before[byte] : 0xFFu)
              << "device " << int(device) << " width " << int(width) << " at " << offset << " byte " << byte;
        }
        // Without the reset, a byte left at 0xFF by an earlier write would hide a later write that
        // missed it.
        space.PowerOff();
      }
    }
  }
  for (const std::uint8_t device : {1, 2, 3, 4}) {
    space.Write({0, device, 0}, 0x40, 1, 0xFF);
    space.Write({0, device, 0}, 0x44, 4, 0xC0DE0000u + device);
  }
  for (const std::uint8_t device : {1, 2, 3, 4}) {
    const sim::PciLocation at{0, device, 0};
    EXPECT_EQ(space.Read(at, 0x00, 4), (0x1111u * device) << 16 | 0x1022u) << int(device);
    // Device 3 has the upper four bits of 0x40 read-only at 0, so writing 0xFF leaves 0x0F.
    EXPECT_EQ(space.Read(at, 0x40, 1), device == 3 ? 0x0Fu : 0xFFu) << int(device);
    EXPECT_EQ(space.Read(at, 0x44, 4), 0xC0DE0000u + device) << int(device);
  }
}

TEST(ConfigSpaceBoard, TwoFunctionsAtOneLocationAreRefused) {
  sim::Board board = test::ChipsetTestBoard();
  // The test board already has a function at 1:0.5; different IDs do not make this a second
  // location.
  board.pci.push_back({.name = "test", .bus = 1, .function = 5, .vendorId = 0x1002, .deviceId = 0x1637});
  sim::FaultLog faults;
  EXPECT_THROW(sim::Chipset(board, faults), std::invalid_argument);
  // The same location on another segment is another function.
  board.pci.back().segment = 1;
  EXPECT_NO_THROW(sim::Chipset(board, faults));
  // The locations no longer clash, so this refusal comes from the size alone.
  board.pci.back().configSize = 512;
  EXPECT_THROW(sim::Chipset(board, faults), std::invalid_argument);
}

}  // namespace
