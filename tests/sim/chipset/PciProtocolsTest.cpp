// Configuration access through EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL and EFI_PCI_IO_PROTOCOL, called
// through their function tables as a driver calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "ChipsetTestBoard.h"
#include "sim/ActivePlatform.h"
#include "sim/chipset/Chipset.h"
#include "sim/dxe/EventSystem.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/PhysicalMemory.h"

namespace {

// Drives the two PCI protocols through their function tables and judges the calls from outside, by
// status, the caller's buffer, the chipset's direct ConfigRead and the entries in ConfigLog.
// Accepted configuration accesses add one log entry per element, while refused calls and the
// direct accessors add none, so tests can set up and verify bytes without disturbing the counts.
// The first fixture fills a window of one device with known bytes, and PciIo reuses it. The last
// fixture adds an extended-space function and a second segment.
constexpr UINT64 Address(UINT64 bus, UINT64 device, UINT64 function, UINT64 reg) {
  return EFI_PCI_ADDRESS(bus, device, function, reg);
}

// Fixture with one chipset on the test board. The chipset is reached by its direct accessors for
// setup and checks, and by rb for the calls under test. It makes no platform active, so tests that
// pass a bad This do that themselves.
class RootBridgeIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Distinct bytes at 0x40..0x5F of the device to tell widths and counts apart.
    for (std::uint16_t offset = 0x40; offset < 0x60; ++offset) {
      // Each byte holds its own offset, so a 32-bit read at 0x4C gives 0x4F4E4D4C and a wrong
      // address shows in the value. This replaces the power-on 0x11 at 0x4C.
      chipset.ConfigWrite(0, 0x14, 0, offset, 1, offset);
    }
  }

  // Tests take this as a mark before a call and compare afterwards, so entries from earlier calls
  // do not count.
  std::size_t Logged() const { return chipset.ConfigLog().size(); }

  sim::Board board = test::ChipsetTestBoard();
  sim::FaultLog faults;
  sim::Chipset chipset{board, faults};
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = chipset.RootBridgeIo();
};

// Runs each case against the bytes from SetUp. Plain widths move both the address and the buffer;
// Fifo keeps the address and moves the buffer; Fill moves the address and keeps the buffer, so two
// 32-bit Fill reads from 0x50 leave only the bytes of 0x54 to 0x57.
TEST_F(RootBridgeIo, ReadsEveryWidthWithCountFifoAndFill) {
  struct Case {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width;
    UINT64 reg;
    UINTN count;
    std::vector<std::uint8_t> buffer;              // expected bytes
    std::vector<std::uint16_t> offsetsLogged;      // one per element
  };
  const Case cases[] = {
      {EfiPciWidthUint8, 0x41, 1, {0x41}, {0x41}},
      {EfiPciWidthUint16, 0x42, 1, {0x42, 0x43}, {0x42}},
      {EfiPciWidthUint32, 0x44, 1, {0x44, 0x45, 0x46, 0x47}, {0x44}},
      {EfiPciWidthUint64, 0x48, 1, {0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F}, {0x48}},
      {EfiPciWidthUint16, 0x40, 3, {0x40, 0x41, 0x42, 0x43, 0x44, 0x45}, {0x40, 0x42, 0x44}},
      {EfiPciWidthFifoUint16, 0x50, 3, {0x50, 0x51, 0x50, 0x51, 0x50, 0x51}, {0x50, 0x50, 0x50}},
      {EfiPciWidthFifoUint8, 0x53, 2, {0x53, 0x53}, {0x53, 0x53}},
      // Fill: the address walks, every element lands in the one buffer slot (the last wins).
      {EfiPciWidthFillUint32, 0x50, 2, {0x54, 0x55, 0x56, 0x57}, {0x50, 0x54}},
      {EfiPciWidthFillUint64, 0x40, 1, {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}, {0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " reg 0x" << std::hex << c.reg << " count "
                                      << c.count);
    // One guard byte beyond the expected data; 0xCC lies outside the window's values, so a stray
    // element would change it.
    std::vector<std::uint8_t> buffer(c.buffer.size() + 1, 0xCC);
    auto mark = Logged();
    ASSERT_EQ(rb->Pci.Read(rb, c.width, Address(0, 0x14, 0, c.reg), c.count, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end() - 1), c.buffer);
    EXPECT_EQ(buffer.back(), 0xCC);  // nothing written past the elements
    ASSERT_EQ(Logged() - mark, c.offsetsLogged.size());
    for (std::size_t i = 0; i < c.offsetsLogged.size(); ++i) {
      const auto& access = chipset.ConfigLog()[mark + i];
      EXPECT_FALSE(access.write);
      EXPECT_EQ(access.offset, c.offsetsLogged[i]);
      // The low two bits of the width give the element size in all three families: FifoUint16 is
      // 5, and 1 << (5 & 3) is 2 bytes.
      EXPECT_EQ(access.width, 1u << (c.width & 3));
      EXPECT_EQ(access.path, sim::ConfigPath::RootBridgeIo);
      EXPECT_TRUE(access.present);
    }
  }
}

// Writes from the same eight bytes in each mode and reads the result back directly. Registers next
// to the written ones keep their SetUp values, which shows where Fifo and Fill stop.
TEST_F(RootBridgeIo, WritesEveryWidthWithCountFifoAndFill) {
  std::uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint64, Address(0, 0x14, 0, 0x48), 1, bytes), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x48, 8), 0x8877665544332211u);
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint16, Address(0, 0x14, 0, 0x50), 2, bytes), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x50, 4), 0x44332211u);
  // Fifo: every element to the one register, so the last stays.
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthFifoUint8, Address(0, 0x14, 0, 0x54), 3, bytes), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x54, 2), 0x5533u);
  // Fill: the first element to consecutive registers.
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthFillUint16, Address(0, 0x14, 0, 0x58), 3, bytes), EFI_SUCCESS);
  // 0x58, 0x5A and 0x5C each receive 0x2211; 0x5E and 0x5F still hold their own offsets.
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x58, 8), 0x5F5E221122112211u);
  const auto& last = chipset.ConfigLog().back();
  EXPECT_TRUE(last.write);
  EXPECT_EQ(last.offset, 0x5C);
  EXPECT_EQ(last.width, 2);
  EXPECT_EQ(last.value, 0x2211u);
  // One entry for the 64-bit write, two for the 16-bit pair, three each for Fifo and Fill. The
  // SetUp writes and the reads in between are absent from the log.
  EXPECT_EQ(chipset.ConfigLog().size(), 1u + 2u + 3u + 3u);
}

TEST_F(RootBridgeIo, ExtendedRegisterTakesThePlaceOfTheRegisterByte) {
  UINT32 value = 0x50831022;
  // The extended register sits in bits 32 and up, above bus, device, function and register byte:
  // 1:0.5 with 0x4C is 0x4C01000500. Were it ignored, the write would go to register 0x00.
  UINT64 address = (UINT64{0x4C} << 32) | Address(1, 0, 5, 0x00);
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, address, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead(1, 0, 5, 0x4C, 4), 0x50831022u);
  EXPECT_EQ(chipset.ConfigRead(1, 0, 5, 0x00, 4), 0x15E21022u);
  EXPECT_EQ(chipset.ConfigLog().back().offset, 0x4C);
}

// Makes each bad call once as a read and once as a write. A refusal must come before the first
// element, not halfway: of two 32-bit elements at 0xFC the first would fit and the second would
// end at 0x104, yet neither may be performed.
TEST_F(RootBridgeIo, RefusesBadCallsWithoutTouchingAnything) {
  struct Case {
    const char* what;
    UINT32 width;
    UINT64 address;
    UINTN count;
    bool nullBuffer;
  };
  const Case cases[] = {
      {"width past the last", EfiPciWidthMaximum, Address(0, 0x14, 0, 0x40), 1, false},
      {"huge width", 0xFFFFFFFF, Address(0, 0x14, 0, 0x40), 1, false},
      {"NULL buffer", EfiPciWidthUint32, Address(0, 0x14, 0, 0x40), 1, true},
      {"extended register past 0xFF", EfiPciWidthUint8, (UINT64{0x100} << 32) | Address(0, 0x14, 0, 0), 1, false},
      {"unaligned 16 bits", EfiPciWidthUint16, Address(0, 0x14, 0, 0x41), 1, false},
      {"unaligned 32 bits", EfiPciWidthUint32, Address(0, 0x14, 0, 0x4E), 1, false},
      {"unaligned 64 bits", EfiPciWidthUint64, Address(0, 0x14, 0, 0x44), 1, false},
      {"unaligned fifo", EfiPciWidthFifoUint32, Address(0, 0x14, 0, 0x42), 2, false},
      {"count runs past 0xFF", EfiPciWidthUint32, Address(0, 0x14, 0, 0xFC), 2, false},
      {"fill runs past 0xFF", EfiPciWidthFillUint8, Address(0, 0x14, 0, 0xF0), 17, false},
      {"device 32", EfiPciWidthUint8, Address(0, 32, 0, 0), 1, false},
      {"function 8", EfiPciWidthUint8, Address(0, 0x14, 8, 0), 1, false},
  };
  for (bool write : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (write ? " (write)" : " (read)"));
      std::uint8_t buffer[128];
      std::memset(buffer, 0xCC, sizeof buffer);
      auto mark = Logged();
      auto call = write ? rb->Pci.Write : rb->Pci.Read;
      EXPECT_EQ(call(rb, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(c.width), c.address, c.count,
                     c.nullBuffer ? nullptr : buffer),
                EFI_INVALID_PARAMETER);
      EXPECT_EQ(Logged(), mark);
      EXPECT_EQ(buffer[0], 0xCC);
      EXPECT_EQ(buffer[127], 0xCC);
    }
  }
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0xFC, 4), 0u);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x40, 4), 0x43424140u);
  // The last register and a zero count are in range.
  UINT32 value = 0;
  // Four bytes at 0xFC end exactly at 0x100. A zero count moves nothing and still succeeds.
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, Address(0, 0x14, 0, 0xFC), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, Address(0, 0x14, 0, 0xFC), 0, &value), EFI_SUCCESS);
}

// An absent function is not an error to the caller: reads and writes return EFI_SUCCESS. The log
// marks such accesses with present being false, and it keeps the value of a write that was
// dropped.
TEST_F(RootBridgeIo, AbsentFunctionsReadAllOnesAndDropWritesButAreLogged) {
  UINT64 value = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint64, Address(1, 0, 7, 0x00), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, ~0ull);
  UINT16 half = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint16, Address(1, 0, 7, 0x02), 1, &half), EFI_SUCCESS);
  EXPECT_EQ(half, 0xFFFF);
  UINT32 word = 0x50821022;
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, Address(1, 0, 7, 0x4C), 1, &word), EFI_SUCCESS);
  EXPECT_FALSE(chipset.FunctionPresent(1, 0, 7));
  EXPECT_EQ(chipset.ConfigRead(1, 0, 7, 0x4C, 4), 0xFFFFFFFFu);
  const auto& log = chipset.ConfigLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].present);
  EXPECT_EQ(log[0].value, ~0ull);
  EXPECT_TRUE(log[2].write);
  EXPECT_FALSE(log[2].present);
  EXPECT_EQ(log[2].value, 0x50821022u);
}

// Calls the remaining slots through the table, so an empty one would crash the test. Each must
// answer EFI_UNSUPPORTED and leave the configuration log empty.
TEST_F(RootBridgeIo, EveryOtherServiceIsPresentAndUnsupported) {
  UINT64 result = 0;
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(rb->PollMem(rb, EfiPciWidthUint8, 0, 0, 0, 0, &result), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->PollIo(rb, EfiPciWidthUint8, 0, 0, 0, 0, &result), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Mem.Read(rb, EfiPciWidthUint8, 0, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Mem.Write(rb, EfiPciWidthUint8, 0, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Io.Read(rb, EfiPciWidthUint8, 0x80, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Io.Write(rb, EfiPciWidthUint8, 0x80, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->CopyMem(rb, EfiPciWidthUint8, 0, 0, 1), EFI_UNSUPPORTED);
  UINTN bytes = 0;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  EXPECT_EQ(rb->Map(rb, 0, buffer, &bytes, &device, &mapping), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Unmap(rb, mapping), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->AllocateBuffer(rb, 0, 0, 1, &mapping, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->FreeBuffer(rb, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Flush(rb), EFI_UNSUPPORTED);
  UINT64 supports = 0, attributes = 0;
  EXPECT_EQ(rb->GetAttributes(rb, &supports, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->SetAttributes(rb, 0, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Configuration(rb, &mapping), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->SegmentNumber, 0u);
  EXPECT_TRUE(chipset.ConfigLog().empty());
}

TEST_F(RootBridgeIo, ANullThisIsRefusedAndRecordedAgainstTheActiveChipset) {
  // With a null This there is no instance to lead to a chipset or its fault log, so the refusal is
  // recorded with the platform made active here.
  sim::ActivePlatformScope active({.faults = &faults, .chipset = &chipset});
  UINT32 value = 0;
  EXPECT_EQ(rb->Pci.Read(nullptr, EfiPciWidthUint32, 0, 1, &value), EFI_INVALID_PARAMETER);
  ASSERT_EQ(faults.All().size(), 1u);
  EXPECT_EQ(faults.All()[0].kind, "invalid-this");
}

// Two chipsets share one board and fault log, and one is destroyed while its interfaces are still
// held. The successful calls must come first: a lookup that remembers the last accepted This has
// to forget it when the chipset goes away, and only a prior success would expose one that does
// not.
TEST_F(RootBridgeIo, AThisOfADestroyedChipsetIsRefusedRightAfterItAnswered) {
  sim::ActivePlatformScope active({.faults = &faults, .chipset = &chipset});
  auto other = std::make_unique<sim::Chipset>(board, faults);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* stale = other->RootBridgeIo();
  EFI_PCI_IO_PROTOCOL* staleIo = other->PciIo(1, 0, 5);
  // Copied while the tables still exist; fetching them through stale after the reset would read
  // freed memory.
  const auto read = stale->Pci.Read;
  const auto ioRead = staleIo->Pci.Read;
  UINT32 value = 0;
  ASSERT_EQ(read(stale, EfiPciWidthUint32, 0x140000, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(ioRead(staleIo, EfiPciIoWidthUint32, 0, 1, &value), EFI_SUCCESS);
  other.reset();
  EXPECT_EQ(read(stale, EfiPciWidthUint32, 0x140000, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ioRead(staleIo, EfiPciIoWidthUint32, 0, 1, &value), EFI_INVALID_PARAMETER);
  ASSERT_EQ(faults.All().size(), 2u);
  EXPECT_EQ(faults.All()[0].kind, "invalid-this");
  EXPECT_EQ(faults.All()[1].kind, "invalid-this");
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0x140000, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x790B1022u);
}

// Has the same members and SetUp bytes as RootBridgeIo under a suite name of its own.
class PciIo : public RootBridgeIo {};

TEST_F(PciIo, OneInstancePerPresentFunctionWithItsLocation) {
  EXPECT_EQ(chipset.PciIo(0, 0x14, 1), nullptr);
  EXPECT_EQ(chipset.PciIo(1, 0, 0), nullptr);
  const std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> present[] = {{0, 0x14, 0}, {0, 0x08, 1}, {1, 0, 5}};
  for (auto [bus, device, function] : present) {
    EFI_PCI_IO_PROTOCOL* io = chipset.PciIo(bus, device, function);
    ASSERT_NE(io, nullptr);
    // Set to 9, which is none of the expected answers, so a result left unwritten shows, even
    // where the answer is 0.
    UINTN segment = 9, b = 9, d = 9, f = 9;
    ASSERT_EQ(io->GetLocation(io, &segment, &b, &d, &f), EFI_SUCCESS);
    EXPECT_EQ(segment, 0u);
    EXPECT_EQ(b, bus);
    EXPECT_EQ(d, device);
    EXPECT_EQ(f, function);
    EXPECT_EQ(io->GetLocation(io, &segment, nullptr, &d, &f), EFI_INVALID_PARAMETER);
  }
  EXPECT_NE(chipset.PciIo(0, 0x14, 0), chipset.PciIo(1, 0, 5));
}

// The caller gives only an offset; the instance supplies bus, device and function. Writing 0x4C of
// 1:0.5 must leave the same offset of 0:14.0 at its SetUp value 0x4F4E4D4C.
TEST_F(PciIo, ConfigAccessIsRelativeToTheFunction) {
  EFI_PCI_IO_PROTOCOL* io = chipset.PciIo(1, 0, 5);
  UINT16 ids[2] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0, 2, ids), EFI_SUCCESS);
  EXPECT_EQ(ids[0], 0x1022);
  EXPECT_EQ(ids[1], 0x15E2);
  UINT32 value = 0x50841022;
  ASSERT_EQ(io->Pci.Write(io, EfiPciIoWidthUint32, 0x4C, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead(1, 0, 5, 0x4C, 4), 0x50841022u);
  EXPECT_EQ(chipset.ConfigRead(0, 0x14, 0, 0x4C, 4), 0x4F4E4D4Cu);
  const auto& last = chipset.ConfigLog().back();
  EXPECT_EQ(last.path, sim::ConfigPath::PciIo);
  EXPECT_EQ(last.bus, 1);
  EXPECT_EQ(last.function, 5);
  EXPECT_EQ(last.offset, 0x4C);
}

// Unlike the root bridge, which answers EFI_INVALID_PARAMETER for a range past the end, PCI I/O
// answers EFI_UNSUPPORTED there and keeps EFI_INVALID_PARAMETER for a bad width, buffer or
// alignment. Two 16-bit elements at 0xFE end at 0x102, so the whole count is checked and not just
// the start.
TEST_F(PciIo, RefusesBadCalls) {
  EFI_PCI_IO_PROTOCOL* io = chipset.PciIo(0, 0x14, 0);
  UINT32 value = 0;
  struct Case {
    const char* what;
    UINT32 width;
    UINT32 offset;
    UINTN count;
    bool nullBuffer;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"bad width", EfiPciIoWidthMaximum, 0, 1, false, EFI_INVALID_PARAMETER},
      {"NULL buffer", EfiPciIoWidthUint32, 0, 1, true, EFI_INVALID_PARAMETER},
      {"unaligned", EfiPciIoWidthUint32, 0x4E, 1, false, EFI_INVALID_PARAMETER},
      {"offset past the header", EfiPciIoWidthUint8, 0x100, 1, false, EFI_UNSUPPORTED},
      {"count past the header", EfiPciIoWidthUint16, 0xFE, 2, false, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mark = Logged();
    EXPECT_EQ(io->Pci.Read(io, static_cast<EFI_PCI_IO_PROTOCOL_WIDTH>(c.width), c.offset, c.count,
                           c.nullBuffer ? nullptr : &value),
              c.status);
    EXPECT_EQ(io->Pci.Write(io, static_cast<EFI_PCI_IO_PROTOCOL_WIDTH>(c.width), c.offset, c.count,
                            c.nullBuffer ? nullptr : &value),
              c.status);
    EXPECT_EQ(Logged(), mark);
  }
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint8, 0, 0, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Io.Write(io, EfiPciIoWidthUint8, 0, 0, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Attributes(io, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(io->RomImage, nullptr);
  EXPECT_EQ(io->RomSize, 0u);
}

// A machine-like board: an extended-space function on segment 0 and one on segment 2.
class ExtendedAndSegments : public ::testing::Test {
 protected:
  // Static, so it can run as the initialiser of board without using the unfinished fixture; the
  // chipset below then sees the complete list.
  static sim::Board MakeBoard() {
    sim::Board board = test::ChipsetTestBoard();
    auto express = sim::PciFunctionConfig{.name = "test", .bus = 3, .vendorId = 0x8086, .deviceId = 0x1234};
    express.configSize = 4096;
    // Bytes 01 00 01 at 0x100 and an unset 0x103 read as 0x00010001. 0xFFF is the last byte of the
    // 4096.
    express.powerOnBytes = {{0x100, 0x01}, {0x101, 0x00}, {0x102, 0x01}, {0xFFF, 0x5A}};
    board.pci.push_back(express);
    // No function on segment 0 uses 0:1.0, so an access that lost the segment would read all ones.
    auto far = sim::PciFunctionConfig{.name = "test", .device = 1, .vendorId = 0x10DE, .deviceId = 0x2000};
    far.segment = 2;
    far.configSize = 4096;
    board.pci.push_back(far);
    return board;
  }
  sim::Board board = MakeBoard();
  sim::FaultLog faults;
  sim::Chipset chipset{board, faults};
};

TEST_F(ExtendedAndSegments, ExtendedRegistersAnswerOnlyForFunctionsThatHaveThem) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = chipset.RootBridgeIo();
  auto extended = [](UINT64 bus, UINT64 reg) { return (reg << 32) | Address(bus, 0, 0, 0); };
  UINT32 header = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, extended(3, 0x100), 1, &header), EFI_SUCCESS);
  EXPECT_EQ(header, 0x00010001u);  // capability ID 1, version 1
  UINT8 last = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint8, extended(3, 0xFFF), 1, &last), EFI_SUCCESS);
  EXPECT_EQ(last, 0x5A);
  UINT32 value = 0xC0FFEE00;
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, extended(3, 0x800), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(chipset.ConfigRead({3, 0, 0}, 0x800, 4), 0xC0FFEE00u);
  EXPECT_EQ(chipset.ConfigLog().back().offset, 0x800);
  // Past the end, and beyond 256 bytes of a conventional function: refused, nothing logged.
  const std::size_t logged = chipset.ConfigLog().size();
  // 0xFFE is both unaligned and 2 bytes short of room for 4; 0x1000 in the next call is aligned
  // and simply past the end.
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, extended(3, 0xFFE), 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, extended(3, 0x1000), 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, (UINT64{0x100} << 32) | Address(1, 0, 5, 0), 1, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(chipset.ConfigLog().size(), logged);
  // PCI I/O reaches the extended space too.
  EFI_PCI_IO_PROTOCOL* io = chipset.PciIo(3, 0, 0);
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, 0xFFF, 1, &last), EFI_SUCCESS);
  EXPECT_EQ(last, 0x5A);
  EXPECT_EQ(chipset.PciIo(1, 0, 5)->Pci.Read(chipset.PciIo(1, 0, 5), EfiPciIoWidthUint8, 0x100, 1, &last),
            EFI_UNSUPPORTED);
  // The same reach past 256 bytes gives a status from the protocols and an exception from the
  // direct accessor.
  EXPECT_THROW(chipset.ConfigRead({1, 0, 5}, 0x100, 1), std::out_of_range);
  chipset.PowerOff();
  EXPECT_EQ(chipset.ConfigRead({3, 0, 0}, 0x800, 4), 0u);
}

TEST_F(ExtendedAndSegments, EachSegmentHasItsOwnRootBridgeAndPciIoReportsTheSegment) {
  sim::EventSystem events{faults};
  sim::PhysicalMemory ram{1 << 20};
  sim::MemoryServices memory{ram, faults};
  sim::HandleDatabase handles{events, memory, faults};
  // Installs both protocols. The root bridge handles compared below depend on this step, whereas
  // the interfaces themselves can be called without it, as the tests above do.
  chipset.InstallProtocols(handles, true, true);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* first = chipset.RootBridgeIo(0);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* second = chipset.RootBridgeIo(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(chipset.RootBridgeIo(1), nullptr);
  EXPECT_EQ(first, chipset.RootBridgeIo());
  EXPECT_EQ(first->SegmentNumber, 0u);
  EXPECT_EQ(second->SegmentNumber, 2u);
  EXPECT_NE(chipset.RootBridgeHandle(0), chipset.RootBridgeHandle(2));
  EXPECT_NE(chipset.RootBridgeHandle(2), nullptr);

  // 00:01.0 exists on segment 2 only.
  UINT32 ids = 0;
  ASSERT_EQ(second->Pci.Read(second, EfiPciWidthUint32, Address(0, 1, 0, 0), 1, &ids), EFI_SUCCESS);
  EXPECT_EQ(ids, 0x200010DEu);
  ASSERT_EQ(first->Pci.Read(first, EfiPciWidthUint32, Address(0, 1, 0, 0), 1, &ids), EFI_SUCCESS);
  EXPECT_EQ(ids, 0xFFFFFFFFu);
  EXPECT_EQ(chipset.ConfigLog().back().segment, 0u);
  EXPECT_FALSE(chipset.ConfigLog().back().present);

  // The fourth member is the segment. The three-argument form below looks on segment 0, where
  // 0:1.0 does not exist.
  EFI_PCI_IO_PROTOCOL* io = chipset.PciIo({0, 1, 0, 2});
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(chipset.PciIo(0, 1, 0), nullptr);
  UINTN segment = 9, b = 9, d = 9, f = 9;
  ASSERT_EQ(io->GetLocation(io, &segment, &b, &d, &f), EFI_SUCCESS);
  EXPECT_EQ(segment, 2u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(d, 1u);
  // Handles in ascending segment, bus, device, function: segment 2's function comes last.
  ASSERT_FALSE(chipset.PciIoHandles().empty());
  // Segment outranks bus: 0:1.0 on segment 2 comes after 3:0.0 on segment 0.
  EXPECT_EQ(chipset.PciIoHandles().back().segment, 2u);
}

}  // namespace
