// The chipset's protocols in the handle database of a platform.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "sim/Platform.h"

namespace {

// Builds a platform from the default board and compares two views of the same hardware: what the
// chipset reports about itself and what the handle database publishes. The first test goes from
// the root bridge handle to the PCI I/O handles, asking each instance for its location and
// checking the order. The second omits both protocols from the board and shows that configuration
// reads still answer without them.
TEST(ChipsetInstall, RootBridgeAndOnePciIoPerPresentFunctionEachOnItsOwnHandle) {
  sim::Board board = sim::DefaultBoard();
  sim::Platform platform(board);
  auto& chipset = platform.chipset();
  auto& handles = platform.handles();

  VOID* rootBridge = nullptr;
  ASSERT_EQ(handles.LocateProtocol(gEfiPciRootBridgeIoProtocolGuid, nullptr, &rootBridge), EFI_SUCCESS);
  EXPECT_EQ(rootBridge, chipset.RootBridgeIo());
  auto rootHandles = handles.HandlesWith(gEfiPciRootBridgeIoProtocolGuid);
  ASSERT_EQ(rootHandles.size(), 1u);
  EXPECT_EQ(rootHandles[0], chipset.RootBridgeHandle());

  const auto& devices = chipset.PciIoHandles();
  ASSERT_EQ(devices.size(), board.pci.size());
  EXPECT_EQ(handles.HandlesWith(gEfiPciIoProtocolGuid).size(), devices.size());
  // Starting with the root bridge handle makes the insert below fail for a function that shares
  // it, as well as for two functions on one handle.
  std::set<EFI_HANDLE> distinct{chipset.RootBridgeHandle()};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    SCOPED_TRACE(::testing::Message() << int(device.bus) << ":" << int(device.device) << "." << int(device.function));
    EXPECT_TRUE(chipset.FunctionPresent(device.bus, device.device, device.function));
    EXPECT_TRUE(distinct.insert(device.handle).second);
    VOID* found = nullptr;
    ASSERT_EQ(handles.HandleProtocol(device.handle, gEfiPciIoProtocolGuid, &found), EFI_SUCCESS);
    auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(found);
    EXPECT_EQ(io, chipset.PciIo(device.bus, device.device, device.function));
    UINTN segment = 9, bus = 0, dev = 0, function = 0;
    ASSERT_EQ(io->GetLocation(io, &segment, &bus, &dev, &function), EFI_SUCCESS);
    EXPECT_EQ(bus, device.bus);
    EXPECT_EQ(dev, device.device);
    EXPECT_EQ(function, device.function);
    // A strict less-than also rules out duplicates. The key is bus, device, function; the segment
    // takes no part in it.
    if (i > 0) {
      const auto& before = devices[i - 1];
      EXPECT_LT(std::tie(before.bus, before.device, before.function), std::tie(device.bus, device.device, device.function));
    }
  }
}

TEST(ChipsetInstall, OmittedProtocolsAreNotInstalledButTheHardwareRemains) {
  sim::Board board = sim::DefaultBoard();
  board.omit = {"root_bridge_io", "pci_io"};
  sim::Platform platform(board);
  VOID* found = nullptr;
  EXPECT_EQ(platform.handles().LocateProtocol(gEfiPciRootBridgeIoProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(platform.handles().LocateProtocol(gEfiPciIoProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_TRUE(platform.chipset().PciIoHandles().empty());
  EXPECT_EQ(platform.chipset().RootBridgeHandle(), nullptr);
  // The low half is the vendor ID 0x1022 and the high half the device ID 0x15E2.
  EXPECT_EQ(platform.chipset().ConfigRead(1, 0, 5, 0x00, 4), 0x15E21022u);
}

}  // namespace
