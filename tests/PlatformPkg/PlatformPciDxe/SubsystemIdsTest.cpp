// Subsystem ID programming behind the internal bridges 00:08.1 to 00:08.3, and its boot script records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "BootScriptRecorder.h"
#include "PlatformPciDxe.h"
#include "Protocol/SmmReadyToLock.h"
#include "SubsystemIds.h"
#include "boot_script/BootScriptFormat.h"
#include "sim/s3/BootScriptDecoder.h"
#include "support/ImageFixture.h"

namespace {

// The tests run ProgramSubsystemIds inside an image started on a simulated board and compare two
// views of its work: the config writes the chipset logged and the records decoded from the open
// boot script. A test adds its devices to board.pci, calls Start, then calls Program once or more.
// Program moves two marks forward, so Writes, IdentificationReads and StrapReads show the latest
// call alone, while Records decodes the whole script from its beginning. Value needs the vendor ID
// that Start fetches from the image, so expectations can be built only after Start.
constexpr std::uint64_t kFirstStrap = 0xFED8174C;
// Consulted only when the first strap yields 0. A first strap of 1 gives ID 0x5082; first 0 and
// second 1 gives 0x5083; both 0 gives 0x5084.
constexpr std::uint64_t kSecondStrap = 0xFED8157C;

// One write of register 0x4C. The device number is left out because Writes and Records both check
// that it is 0.
struct Write {
  std::uint8_t bus, function;
  std::uint32_t value;
  // Lets whole vectors be compared, so the order of the writes and any repeats count as well as
  // their values.
  bool operator==(const Write&) const = default;
};

// gtest uses this to print mismatches. The int casts are needed because a std::uint8_t would be
// streamed as a character.
std::ostream& operator<<(std::ostream& out, const Write& w) {
  return out << std::hex << "{bus " << int(w.bus) << " fn " << int(w.function) << " value " << w.value << "}";
}

// A root bridge in front of the platform's that reports the reads a test names as failed.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gRealRootBridge = nullptr;
// Addresses in EFI_PCI_ADDRESS form, matched exactly: a read that starts at another register of
// the same function is not affected.
std::set<std::uint64_t> gFailingReads;

// The image reaches this through a copy of the protocol, so the first argument is ignored and the
// real bridge is called with its own pointer.
EFI_STATUS EFIAPI FailingPciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                 UINT64 address, UINTN count, VOID* buffer) {
  // The real read comes first, so the chipset log contains failed reads too and
  // IdentificationReads counts them.
  EFI_STATUS status = gRealRootBridge->Pci.Read(gRealRootBridge, width, address, count, buffer);
  // The buffer holds a plausible value all the same: only the status says it must not be used.
  return gFailingReads.contains(address) ? EFI_DEVICE_ERROR : status;
}

// Writes go through unchanged, but they still have to be handed the real protocol pointer instead
// of the copy's.
EFI_STATUS EFIAPI ForwardPciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                  UINT64 address, UINTN count, VOID* buffer) {
  return gRealRootBridge->Pci.Write(gRealRootBridge, width, address, count, buffer);
}

class SubsystemIds : public test::ImageFixture {
 protected:
  SubsystemIds() {
    board.firmwareVolumes.clear();
    // This replaces the board's device list. The host device takes index 0 and the bridges take
    // indices 1 to 3, which tests rely on when they alter board.pci[1] and board.pci[2].
    board.pci = {{.name = "integrated", .vendorId = 0x1022, .deviceId = 0x14E8, .headerType = 0x80}};
    // Class 06/04 with header type 1 is a PCI-to-PCI bridge. Secondary and subordinate bus are
    // equal, so each bridge leads to a single bus.
    for (std::uint8_t function = 1; function <= 3; ++function) {  // bridge n leads to bus n
      board.pci.push_back({.name = "internal-bridge",
                           .device = 8,
                           .function = function,
                           .vendorId = 0x1022,
                           .deviceId = 0x14EB,
                           .classBase = 0x06,
                           .classSub = 0x04,
                           .headerType = 0x01,
                           .secondaryBus = function,
                           .subordinateBus = function});
    }
    // Both straps start with the output disabled and the pin reading 1. The first strap therefore
    // settles the ID as 0x5082 and the second is not read unless a test changes the values.
    board.mmio[kFirstStrap] = 0x00010000;
    board.mmio[kSecondStrap] = 0x00010000;
  }

  void Start() {
    ASSERT_EQ(StartImage(), EFI_SUCCESS);
    // Fetched after the start, so the expected values use whatever vendor ID the running image
    // holds instead of a constant repeated here.
    vendor = IMAGE_GLOBAL(image(), BoardSubsystemVendorId);
  }

  // May be called repeatedly on one started image; each call hides the accesses of the earlier
  // ones from the helpers that use the marks.
  void Program() {
    // The marks have to be taken before the call. Taken after it, they would hide the very
    // accesses the test wants to see.
    logMark = platform().chipset().ConfigLog().size();
    mmioMark = platform().chipset().MmioReads().size();
    ASSERT_EQ(IMAGE_FUNCTION(image(), ProgramSubsystemIds)(), EFI_SUCCESS);
  }

  // Filters the config log from logMark on, keeping the order in which the writes happened. It
  // changes nothing, so a test may call it twice and get the same list.
  std::vector<Write> Writes() {
    std::vector<Write> writes;
    const auto& log = platform().chipset().ConfigLog();
    for (std::size_t i = logMark; i < log.size(); ++i) {
      if (!log[i].write) continue;
      // These checks do not stop the loop: a write to a wrong register is reported and still lands
      // in the list.
      EXPECT_EQ(log[i].offset, 0x4C);
      EXPECT_EQ(log[i].width, 4);
      EXPECT_EQ(log[i].device, 0);
      writes.push_back({log[i].bus, log[i].function, static_cast<std::uint32_t>(log[i].value)});
    }
    return writes;
  }

  std::size_t IdentificationReads() {
    std::size_t reads = 0;
    const auto& log = platform().chipset().ConfigLog();
    for (std::size_t i = logMark; i < log.size(); ++i) {
      // A 4-byte read at offset 0 fetches vendor and device ID together, so the count tells how
      // many functions were probed, present or not.
      if (!log[i].write && log[i].offset == 0 && log[i].width == 4) ++reads;
    }
    return reads;
  }

  // Returns the addresses of all MMIO reads since the mark, not only those of the straps, so an
  // unexpected read elsewhere also breaks a comparison.
  std::vector<std::uint64_t> StrapReads() {
    const auto& reads = platform().chipset().MmioReads();
    return {reads.begin() + static_cast<std::ptrdiff_t>(mmioMark), reads.end()};
  }

  // The records in the open script, as writes.
  std::vector<Write> Records() {
    // Read from the image on each call, because the test does not own the script and keeps no copy
    // of it.
    BootScriptPrivateData* script = IMAGE_GLOBAL(image(), mActiveScriptData);
    EXPECT_NE(script, nullptr);
    // A missing script has already been reported by the line above. A script without a table
    // simply has no records, so it yields an empty list without failing.
    if (script == nullptr || script->TableAddress == 0) return {};
    auto* table = reinterpret_cast<std::uint8_t*>(script->TableAddress);
    // The span covers the allocated pages, 4096 bytes each, while UsedLength tells the decoder how
    // much of them is filled.
    sim::DecodedBootScript decoded =
        sim::DecodeOpenBootScript(std::span(table, std::size_t{script->PageCount} * 4096), script->UsedLength);
    EXPECT_FALSE(decoded.error.has_value()) << decoded.error->message;
    std::vector<Write> records;
    for (const auto& entry : decoded.entries) {
      EXPECT_EQ(entry.width, static_cast<std::uint32_t>(EfiBootScriptWidthUint32));
      EXPECT_EQ(entry.count, 1u);
      // The address holds the bus in bits 24 and up, the device from bit 16, the function from bit
      // 8 and the register in the low byte. Bus 1, function 4, register 0x4C is 0x0100044C.
      EXPECT_EQ((entry.address >> 16) & 0xFF, 0u) << "device 0";
      EXPECT_EQ(entry.address & 0xFF, 0x4Cu) << "register 0x4C";
      std::uint32_t value = 0;
      // The smaller of 4 and the data size is copied, so a short record cannot cause a read past
      // its end; the missing bytes stay 0.
      std::memcpy(&value, entry.data.data(), std::min<std::size_t>(4, entry.data.size()));
      records.push_back({static_cast<std::uint8_t>(entry.address >> 24), static_cast<std::uint8_t>(entry.address >> 8),
                         value});
    }
    return records;
  }

  // The subsystem ID fills the upper half of the register and the vendor the lower. With a vendor
  // of 0x1022, Value(0x5082) would be 0x50821022.
  std::uint32_t Value(std::uint16_t subsystemId) const { return std::uint32_t{subsystemId} << 16 | vendor; }

  std::uint16_t vendor = 0;
  // While it is 0, the helpers look at the log from its very beginning, start of the image
  // included.
  std::size_t logMark = 0;
  std::size_t mmioMark = 0;
};

// A device is written only if vendor and device ID match as a pair, so the same device ID under
// the other vendor must be passed over.
TEST_F(SubsystemIds, OnlyTableDevicesWithTheirVendorAreWrittenAndEachWriteIsRecorded) {
  board.pci.push_back({.name = "integrated",
                       .bus = 1,
                       .vendorId = 0x1022,
                       .deviceId = 0x1636,
                       .headerType = 0x80});  // the GPU's device ID under the other vendor
  board.pci.push_back(
      {.name = "integrated", .bus = 1, .function = 1, .vendorId = 0x1002, .deviceId = 0x1637});  // table
  board.pci.push_back({.name = "integrated",
                       .bus = 1,
                       .function = 2,
                       .vendorId = 0x1002,
                       .deviceId = 0x15DF});  // a 1022 device ID under 1002
  board.pci.push_back(
      {.name = "integrated", .bus = 1, .function = 4, .vendorId = 0x1022, .deviceId = 0x7901});  // table
  board.pci.push_back(
      {.name = "integrated", .bus = 1, .function = 5, .vendorId = 0x1022, .deviceId = 0x1639});  // unknown
  board.pci.push_back(
      {.name = "integrated", .bus = 2, .vendorId = 0x1002, .deviceId = 0x1636, .headerType = 0x80});  // table
  // Nothing sits at function 0 of this bus, so finding function 7 shows that the scan does not
  // give up when function 0 is absent.
  board.pci.push_back({.name = "integrated",
                       .bus = 3,
                       .function = 7,
                       .vendorId = 0x1022,
                       .deviceId = 0x7917});  // table, last row, last function
  Start();
  Program();
  // The order is that of the scan: bridges 1 to 3, and functions upwards behind each of them.
  std::vector<Write> expected = {{1, 1, Value(0x5082)}, {1, 4, Value(0x5082)}, {2, 0, Value(0x5082)},
                                 {3, 7, Value(0x5082)}};
  EXPECT_EQ(Writes(), expected) << "absent functions (all ones) and strangers get nothing";
  EXPECT_EQ(Records(), expected);
  // Three buses with eight functions each make 24 reads, most of which find nothing.
  EXPECT_EQ(IdentificationReads(), 24u) << "every function of device 0 on all three buses";
  // None of these devices is 0x15E2, the one whose ID comes from the straps.
  EXPECT_TRUE(StrapReads().empty());
  EXPECT_EQ(platform().chipset().ConfigRead(3, 0, 7, 0x4C, 4), Value(0x5082));
}

TEST_F(SubsystemIds, TheAudioCoprocessorTakesItsIdFromTheStrapsReadingTheSecondOnlyWhenNeeded) {
  // Bit 23 is output enable, bit 22 the output value and bit 16 the pin status. With bit 23 set
  // the strap's value is bit 22, otherwise bit 16: 0x00810000 has bits 23 and 16 set and so counts
  // as 0.
  struct Case {
    std::uint32_t first, second;
    std::uint16_t subsystemId;
    bool secondRead;
  } cases[] = {
      {0x00010000, 0x00000000, 0x5082, false},  // output disabled: pin status 1
      {0x00C00000, 0x00000000, 0x5082, false},  // output enabled, value 1
      {0x00810000, 0x00010000, 0x5083, true},   // output enabled, value 0 (pin status ignored); second pin 1
      {0x00000000, 0x00C00000, 0x5083, true},   // first pin 0; second driven 1
      {0x00000000, 0x00810000, 0x5084, true},   // both 0: the second driven 0 although its pin reads 1
      {0x00400000, 0x00000000, 0x5084, true},   // output value without output enable counts for nothing
  };
  board.pci.push_back({.name = "integrated", .bus = 2, .function = 3, .vendorId = 0x1022, .deviceId = 0x15E2});
  Start();
  // All cases share one started image, so a strap value kept from an earlier case would show up as
  // a wrong ID.
  for (const Case& c : cases) {
    platform().chipset().SetMmio(kFirstStrap, c.first);
    platform().chipset().SetMmio(kSecondStrap, c.second);
    Program();
    EXPECT_EQ(Writes(), (std::vector<Write>{{2, 3, Value(c.subsystemId)}})) << std::hex << c.first << " " << c.second;
    // The list is ordered: the first strap must be read before the second.
    std::vector<std::uint64_t> strapReads = {kFirstStrap};
    if (c.secondRead) strapReads.push_back(kSecondStrap);
    EXPECT_EQ(StrapReads(), strapReads) << std::hex << c.first << " " << c.second;
  }
}

TEST_F(SubsystemIds, EveryCallWritesAndRecordsAgain) {
  board.pci.push_back({.name = "integrated", .bus = 1, .vendorId = 0x1022, .deviceId = 0x15E4, .headerType = 0x80});
  board.pci.push_back({.name = "integrated", .bus = 3, .function = 2, .vendorId = 0x1022, .deviceId = 0x15E2});
  Start();
  Program();
  Program();
  // The strap device gets 0x5082 here because the constructor's strap values make the first strap
  // 1.
  std::vector<Write> once = {{1, 0, Value(0x5082)}, {3, 2, Value(0x5082)}};
  EXPECT_EQ(Writes(), once) << "the second call alone";
  std::vector<Write> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // The script only grows: two calls with two writes each leave four records, the second pair
  // repeating the first.
  EXPECT_EQ(Records(), twice);
  // Only the second call's reads are visible here, so a value remembered from the first call would
  // leave this list empty.
  EXPECT_EQ(StrapReads(), (std::vector<std::uint64_t>{kFirstStrap})) << "the straps are read afresh each time";
}

TEST_F(SubsystemIds, BridgesReportingBusZeroOrOneBusTogetherExamineItEachTime) {
  // Bus number 0 is not treated as an unconfigured bridge: the scan then covers bus 0 itself,
  // where the device added at function 2 is found.
  board.pci[1].secondaryBus = board.pci[1].subordinateBus = 0;  // secondary bus 0: device 0 of bus 0
  board.pci[2].secondaryBus = board.pci[2].subordinateBus = 3;
  board.pci.push_back({.name = "integrated", .function = 2, .vendorId = 0x1022, .deviceId = 0x15E6});
  board.pci.push_back({.name = "integrated", .bus = 3, .function = 1, .vendorId = 0x1022, .deviceId = 0x7904});
  Start();
  Program();
  // Bridges 2 and 3 both lead to bus 3, so its function 1 is written twice; the scan does not
  // remember which buses it has visited.
  EXPECT_EQ(Writes(), (std::vector<Write>{{0, 2, Value(0x5082)}, {3, 1, Value(0x5082)}, {3, 1, Value(0x5082)}}));
  EXPECT_EQ(Records(), Writes());
}

TEST_F(SubsystemIds, AFailedReadSkipsItsBridgeOrItsFunctionWithoutWritingFromAStaleBuffer) {
  board.pci.push_back({.name = "integrated", .bus = 1, .function = 1, .vendorId = 0x1022, .deviceId = 0x1641});
  board.pci.push_back({.name = "integrated",
                       .bus = 1,
                       .function = 2,
                       .vendorId = 0x1022,
                       .deviceId = 0x7916});  // its identification read fails
  board.pci.push_back({.name = "integrated",
                       .bus = 2,
                       .vendorId = 0x1022,
                       .deviceId = 0x7901,
                       .headerType = 0x80});  // behind the bridge whose bus read fails
  board.pci.push_back({.name = "integrated", .bus = 3, .vendorId = 0x1022, .deviceId = 0x7917, .headerType = 0x80});
  Start();
  // A reference to the image's own pointer, so assigning to it redirects the driver's later
  // accesses.
  auto*& rootBridge = IMAGE_GLOBAL(image(), mRootBridgeIo);
  gRealRootBridge = rootBridge;
  // Copying the protocol keeps its other members as they were; just the two Pci entries are
  // replaced.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL failing = *rootBridge;
  failing.Pci.Read = FailingPciRead;
  failing.Pci.Write = ForwardPciWrite;
  rootBridge = &failing;
  // Register 0x19 of a bridge holds its secondary bus number, so bridge 2 cannot be followed. The
  // other address is the ID read of function 2 on bus 1.
  gFailingReads = {EFI_PCI_ADDRESS(0, 8, 2, 0x19), EFI_PCI_ADDRESS(1, 0, 2, 0x00)};
  Program();
  // The real pointer goes back before the local copy goes out of scope, otherwise the image would
  // keep a dangling one.
  rootBridge = gRealRootBridge;
  gFailingReads.clear();
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 1, Value(0x5082)}, {3, 0, Value(0x5082)}}));
  EXPECT_EQ(Records(), Writes());
  // Two buses of eight functions make 16. The failed read of function 2 is among them, since the
  // wrapper performs the real read before reporting failure.
  EXPECT_EQ(IdentificationReads(), 16u) << "buses 1 and 3, nothing behind the bridge whose bus read failed";
}

TEST_F(SubsystemIds, AfterTheLockTheRegisterIsWrittenButNotRecorded) {
  board.pci.push_back({.name = "integrated", .bus = 1, .vendorId = 0x1002, .deviceId = 0x1636, .headerType = 0x80});
  Start();
  Program();
  std::size_t recordsBefore = Records().size();
  ASSERT_EQ(recordsBefore, 1u);
  EFI_HANDLE handle = nullptr;
  // Installing the protocol is the lock signal; its interface pointer is null because only its
  // arrival matters.
  ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr),
            EFI_SUCCESS);
  BootScriptPrivateData* script = IMAGE_GLOBAL(image(), mActiveScriptData);
  ASSERT_TRUE(script != nullptr && script->Locked) << "the lock closes the script";
  std::uint32_t usedBefore = script->UsedLength;
  // Clearing the register proves the next readback comes from the second Program call. It happens
  // before Program sets its mark, so Writes does not include it.
  platform().chipset().ConfigWrite(1, 0, 0, 0x4C, 4, 0);
  Program();
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0, Value(0x5082)}}));
  EXPECT_EQ(platform().chipset().ConfigRead(1, 0, 0, 0x4C, 4), Value(0x5082)) << "the write takes effect at once";
  EXPECT_EQ(script->UsedLength, usedBefore) << "but is not replayed on resume";
}

}  // namespace
