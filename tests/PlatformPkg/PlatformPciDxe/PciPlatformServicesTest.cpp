// The four services of EFI_PCI_PLATFORM_PROTOCOL as the PCI bus driver calls them.
#include <gtest/gtest.h>

#include "support/ImageFixture.h"
#include "PlatformPciDxe.h"
#include "Protocol/PciPlatform.h"

namespace {

// Starts the driver and fetches its protocol from the handle database, so the tests call the
// services through the published table as a bus driver would. A fatal failure in SetUp keeps the
// test body from running, so tests may use the protocol pointer without a null check.
class PciPlatformServices : public test::ImageFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartImage(), EFI_SUCCESS);
    VOID* found = nullptr;
    ASSERT_EQ(platform().handles().LocateProtocol(gEfiPciPlatformProtocolGuid, nullptr, &found), EFI_SUCCESS);
    protocol = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(found);
  }

  // The mark is the log's size taken before the call under test and must not exceed the current
  // size. The entries are returned as copies, so later accesses that lengthen the log do not
  // disturb them.
  std::vector<sim::ConfigAccess> AccessesSince(std::size_t mark) {
    const auto& log = platform().chipset().ConfigLog();
    return {log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()};
  }

  EFI_PCI_PLATFORM_PROTOCOL* protocol = nullptr;
};

// The argument values are not checked by the service: 9 and 0xFFFF lie past the last allocation
// phase, 7 is neither entry nor exit, and the host bridge handle is null, yet each combination
// succeeds.
TEST_F(PciPlatformServices, PlatformNotifySucceedsForEveryPhaseEvenUndefinedOnes) {
  for (std::uint32_t phase : {0u, 4u, 8u, 9u, 0xFFFFu}) {
    for (std::uint32_t chipset : {0u, 1u, 7u}) {
      EXPECT_EQ(protocol->PlatformNotify(protocol, nullptr,
                                         static_cast<EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE>(phase),
                                         static_cast<EFI_PCI_EXECUTION_PHASE>(chipset)),
                EFI_SUCCESS);
    }
  }
}

TEST_F(PciPlatformServices, PrepControllerAtEntryIsUnsupportedAndTouchesNothing) {
  auto mark = platform().chipset().ConfigLog().size();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS address{0, 0, 0, 1, 0};
  EXPECT_EQ(protocol->PlatformPrepController(protocol, nullptr, nullptr, address, EfiPciBeforeChildBusEnumeration,
                                             ChipsetEntry),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(AccessesSince(mark).empty());
}

TEST_F(PciPlatformServices, PrepControllerAtExitWritesLatencyAndCacheLineThroughTheFirstRootBridge) {
  for (auto phase : {EfiPciBeforeChildBusEnumeration, EfiPciBeforeResourceCollection}) {
    auto mark = platform().chipset().ConfigLog().size();
    // Bus 1, device 0, function 1; the root bridge handle passed names something else entirely.
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS address{0x40, 1, 0, 1, 0x123};
    int otherBridge = 0;
    EXPECT_EQ(protocol->PlatformPrepController(protocol, &otherBridge, &otherBridge, address, phase, ChipsetExit),
              EFI_SUCCESS);
    auto accesses = AccessesSince(mark);
    ASSERT_EQ(accesses.size(), 2u);
    for (const auto& access : accesses) {
      EXPECT_EQ(access.bus, 1);
      EXPECT_EQ(access.device, 0);
      EXPECT_EQ(access.function, 1);
      EXPECT_EQ(access.offset, 0x0C) << "register of the address is replaced, extended register ignored";
      EXPECT_EQ(access.width, 2);
    }
    EXPECT_FALSE(accesses[0].write);
    EXPECT_TRUE(accesses[1].write);
    // One 16-bit write sets two byte registers: the low byte 0x08 goes to the cache line size at
    // 0x0C, counted in 32-bit units and so 32 bytes, and the high byte 0x40 goes to the latency
    // timer at 0x0D, 64 clocks.
    EXPECT_EQ(accesses[1].value, 0x4008u);
    EXPECT_EQ(platform().chipset().ConfigRead(1, 0, 1, 0x0C, 2), 0x4008u);
  }
}

TEST_F(PciPlatformServices, PolicyReservesVgaIoAliases) {
  // Starts with all bits set, so a service that left the output alone or only added bits to it
  // would fail the comparison.
  EFI_PCI_PLATFORM_POLICY policy = 0xFFFF;
  EXPECT_EQ(protocol->GetPlatformPolicy(protocol, &policy), EFI_SUCCESS);
  EXPECT_EQ(policy, 0x0004u);
  EXPECT_EQ(protocol->GetPlatformPolicy(protocol, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PciPlatformServices, GetPciRomRefusesNullOutputsAndHandlesWithoutPciIo) {
  auto handles = platform().chipset().PciIoHandles();
  ASSERT_FALSE(handles.empty());
  // Recognisable values stand in both outputs, so the checks at the end can tell that a refused
  // call wrote to neither of them.
  VOID* image = reinterpret_cast<VOID*>(0x1234);
  UINTN size = 77;
  auto mark = platform().chipset().ConfigLog().size();
  EXPECT_EQ(protocol->GetPciRom(protocol, handles[0].handle, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->GetPciRom(protocol, handles[0].handle, &image, nullptr), EFI_INVALID_PARAMETER);
  // The driver image's own handle is valid but carries no PCI I/O protocol, which separates this
  // case from a bad handle.
  EXPECT_EQ(protocol->GetPciRom(protocol, this->image().Handle(), &image, &size), EFI_NOT_FOUND);
  EXPECT_TRUE(AccessesSince(mark).empty()) << "nothing else is done";
  EXPECT_EQ(image, reinterpret_cast<VOID*>(0x1234));
  EXPECT_EQ(size, 77u);
}

TEST_F(PciPlatformServices, GetPciRomAnswersWithTheEarliestMatchingEntryInPlace) {
  auto add = IMAGE_FUNCTION(image(), AddOptionRomEntry);
  const auto& device = platform().chipset().PciIoHandles().front();
  // A 32-bit read at offset 0 returns the vendor ID in the low half and the device ID in the high
  // half: 0x16361002 splits into vendor 0x1002 and device 0x1636, the order in which the entries
  // are added below.
  auto ids = platform().chipset().ConfigRead(device.bus, device.device, device.function, 0, 4);
  EFI_GUID file{};
  // Static storage, because the registry keeps the address and the driver is still loaded when the
  // test body returns. The two sizes differ so that the size alone also tells which entry
  // answered.
  static std::uint8_t first[64];
  static std::uint8_t second[32];
  ASSERT_EQ(add(&file, static_cast<UINT16>(ids), static_cast<UINT16>(ids >> 16), first, sizeof first), EFI_SUCCESS);
  ASSERT_EQ(add(&file, static_cast<UINT16>(ids), static_cast<UINT16>(ids >> 16), second, sizeof second), EFI_SUCCESS);

  VOID* image = nullptr;
  UINTN size = 0;
  EXPECT_EQ(protocol->GetPciRom(protocol, device.handle, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(image, first);
  EXPECT_EQ(size, sizeof first);
}

}  // namespace

namespace {

// A device whose configuration reads fail from the Nth read on.
int gReadsBeforeFailure = 0;
EFI_STATUS EFIAPI FailingConfigRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID* buffer) {
  // The old value is compared before the decrement, so 0 fails the first read, while 1 lets the
  // vendor ID read pass and fails the device ID read. Further calls keep failing until the counter
  // is set again.
  if (gReadsBeforeFailure-- <= 0) {
    return EFI_DEVICE_ERROR;
  }
  *static_cast<UINT16*>(buffer) = 0x1002;
  return EFI_SUCCESS;
}

TEST_F(PciPlatformServices, FailedIdReadIsADeviceErrorAndLeavesTheRegistryAlone) {
  // Zero-initialised, so the configuration read is the only service present, and GetPciRom must
  // not need another one before it gives up.
  EFI_PCI_IO_PROTOCOL failing{};
  failing.Pci.Read = FailingConfigRead;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiPciIoProtocolGuid, &failing), EFI_SUCCESS);
  auto& registry = IMAGE_GLOBAL(image(), mOptionRomList);
  // New entries go to the tail of the list, so an unchanged back link shows that nothing was
  // added, without walking the list.
  LIST_ENTRY* tailBefore = registry.BackLink;
  for (int reads : {0, 1}) {
    gReadsBeforeFailure = reads;
    VOID* image = nullptr;
    UINTN size = 0;
    EXPECT_EQ(protocol->GetPciRom(protocol, handle, &image, &size), EFI_DEVICE_ERROR) << reads << " good reads";
    EXPECT_EQ(registry.BackLink, tailBefore) << "no rescan";
  }
}

}  // namespace
