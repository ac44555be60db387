// A driver entry that fails gets its image unloaded: it must leave nothing behind that points
// into the image, with either build of the image.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/BothImagesFixture.h"
#include "PlatformPciDxe.h"
#include "Protocol/PciPlatform.h"
#include "Protocol/PlatformPciNull.h"
#include "sim/Platform.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeImage.h"

namespace {

// Makes the driver's entry point fail in two ways and checks that no installed interface points
// into the image's memory and that none of its events stays open. Each case gets a new platform
// and a newly loaded image. The image's address range comes from the PE loader, or for a shared
// object from its loaded segments. Range, event count and handle count are all taken before Start,
// so that what the failed start leaves can be measured against them.
struct AddressRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool Holds(const void* pointer) const {
    auto address = reinterpret_cast<std::uint64_t>(pointer);
    return address >= start && address < end;
  }
};

// The loaded segments of the shared object that holds `symbol`.
AddressRange HostImageRange(const void* symbol) {
  // A null or unknown symbol gives the empty range {0, 0}, which holds no address; the caller has
  // to check for it.
  Dl_info info{};
  if (symbol == nullptr || dladdr(symbol, &info) == 0) {
    return {};
  }
  // Carries the wanted base in and the range out through the callback's void pointer, as the
  // lambda can't capture and still convert to a plain function pointer.
  struct Search {
    std::uint64_t base;
    AddressRange range;
  } search{reinterpret_cast<std::uint64_t>(info.dli_fbase), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // These starting values let the first PT_LOAD segment set both ends. An object without one
        // keeps ~0 and so doesn't match the base.
        std::uint64_t first = ~0ull, last = 0;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          first = std::min<std::uint64_t>(first, object->dlpi_addr + segment.p_vaddr);
          // p_memsz also counts zero-initialised data that has no bytes in the file. With a load
          // address of 0x7000 and segments at 0 (0x800 long) and 0x1000 (0x300 long), the range is
          // 0x7000 to 0x8300.
          last = std::max<std::uint64_t>(last, object->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        // Returning 0 goes on to the next object; the 1 below ends the walk.
        if (first != s->base) return 0;
        s->range = {first, last};
        return 1;
      },
      &search);
  return search.range;
}

// Refuses to install EFI_PCI_PLATFORM_PROTOCOL; every other installation goes through.
EFI_INSTALL_PROTOCOL_INTERFACE gPlatformInstall = nullptr;
// Needs gPlatformInstall set first, which the second failure case does as it swaps the table
// entry. Swapping twice in one table would store this function there and make it call itself
// without end.
EFI_STATUS EFIAPI RefusePlatformProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                                         VOID* interface) {
  if (*guid == gEfiPciPlatformProtocolGuid) {
    return EFI_OUT_OF_RESOURCES;
  }
  return gPlatformInstall(handle, guid, type, interface);
}

struct FailureCase {
  const char* name;
  std::function<void(sim::Platform&)> arrange;
  EFI_STATUS status;
};

// The first case fails before there is an instance to publish; the second lets the allocation
// through and fails at the installation.
const FailureCase kFailures[] = {
    {"pool for the protocol instance refused",
     [](sim::Platform& platform) {
       platform.memory().FailPoolAllocationsWhere(
           [](EFI_MEMORY_TYPE type, UINTN size) { return type == EfiBootServicesData && size == 32; });
     },
     EFI_OUT_OF_RESOURCES},
    {"platform protocol installation refused",
     [](sim::Platform& platform) {
       EFI_BOOT_SERVICES* services = platform.tables().BootServices();
       gPlatformInstall = services->InstallProtocolInterface;
       services->InstallProtocolInterface = RefusePlatformProtocol;
     },
     EFI_OUT_OF_RESOURCES},
};

class FailingEntry : public test::BothImages {};

TEST_P(FailingEntry, LeavesNoInterfaceInTheImageAndNoEventOpen) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    sim::Board board = sim::DefaultBoard();
    // If no marker were due, finding none afterwards would prove nothing.
    ASSERT_TRUE(board.amdPlatformSetup.has_value() && (*board.amdPlatformSetup)[2] != 0) << "the marker is due";
    auto platform = std::make_unique<sim::Platform>(board);
    std::string error;
    std::unique_ptr<sim::DriverImage> image = sim::LoadDriverImage(*platform, test::ImagePath(GetParam()), error);
    ASSERT_NE(image, nullptr) << error;
    AddressRange range;
    if (auto* pe = dynamic_cast<sim::PeImage*>(image.get())) {
      range = {pe->Base(), pe->Base() + pe->Size()};
    } else {
      // The symbol serves just to find the shared object that contains it.
      range = HostImageRange(image->RawSymbol("mPlatformPciNullProtocol"));
    }
    // An empty range would let every Holds check below pass without testing anything.
    ASSERT_LT(range.start, range.end) << "the image's memory is known";

    // Arranged after loading, so the failure hits the entry point and not the loader.
    c.arrange(*platform);
    const std::size_t eventsBefore = platform->events().OpenEventCount();
    const std::size_t installedBefore = platform->handles().Installed().size();

    EXPECT_EQ(image->Start(), c.status);

    for (const auto& installed : platform->handles().Installed()) {
      EXPECT_FALSE(range.Holds(installed.interface))
          << sim::HandleDatabase::GuidToString(installed.guid) << " points into the image";
      EXPECT_FALSE(installed.guid == gPlatformPciNullProtocolGuid || installed.guid == gSetupMarkerProtocolGuid ||
                   installed.guid == gEfiPciPlatformProtocolGuid)
          << sim::HandleDatabase::GuidToString(installed.guid) << " stayed installed";
    }
    // The image handle's loaded image protocol goes with the unloaded image.
    EXPECT_TRUE(image->Unloaded());
    // installedBefore was taken after loading and so counts the loaded image record, the one that
    // must now be gone.
    EXPECT_EQ(platform->handles().Installed().size(), installedBefore - 1);
    EXPECT_EQ(platform->events().OpenEventCount(), eventsBefore) << "an event of the image is still open";
    EXPECT_TRUE(platform->faults().Empty());
    // `image` is declared after `platform` and would be destroyed first at the end of the scope;
    // the explicit reset turns that order round.
    platform.reset();  // before the image is unmapped
  }
}

INSTANTIATE_FOR_BOTH_IMAGES(FailingEntry);

}  // namespace
