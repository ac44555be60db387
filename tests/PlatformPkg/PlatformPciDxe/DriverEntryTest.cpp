// Driver entry: which protocols the image publishes, under which setup options and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/ImageFixture.h"
#include "PlatformPciDxe.h"
#include "Protocol/PciPlatform.h"
#include "Protocol/PlatformPciNull.h"

namespace {

using test::ImageFixture;

// Starts the driver image on a simulated board, then compares the handle database, the image's
// globals and the fault log with what that board should lead to. Missing protocols, setup bytes
// and refused allocations are arranged before StartImage, since the entry point meets them while
// it runs. InstalledOf filters the database by GUID, so a test can check both that a protocol is
// there and how often. SetupOptions reuses that lookup over a table of setup variable contents.
class DriverEntry : public ImageFixture {
 protected:
  // Records are copied out in database order, so a result stays as it was when later installs
  // change the database. A GUID nobody installed gives an empty vector.
  std::vector<sim::InstalledProtocol> InstalledOf(const EFI_GUID& guid) {
    std::vector<sim::InstalledProtocol> result;
    for (const auto& installed : platform().handles().Installed()) {
      if (installed.guid == guid) {
        result.push_back(installed);
      }
    }
    return result;
  }
};

TEST_F(DriverEntry, DefaultBoardPublishesMarkerPlatformAndNullProtocols) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);

  auto markers = InstalledOf(gSetupMarkerProtocolGuid);
  // Stops the test here on a wrong count, because the next lines index element 0.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].handle, image().Handle()) << "marker on the image handle";
  EXPECT_EQ(markers[0].interface, nullptr);

  auto platforms = InstalledOf(gEfiPciPlatformProtocolGuid);
  ASSERT_EQ(platforms.size(), 1u);
  EXPECT_NE(platforms[0].handle, image().Handle()) << "platform protocol on a new handle";
  auto pool = platform().memory().FindPool(reinterpret_cast<std::uint64_t>(platforms[0].interface));
  ASSERT_TRUE(pool.has_value()) << "the instance is pool memory";
  EXPECT_EQ(pool->type, EfiBootServicesData);
  // The exhausted-pool test below picks its allocation by this same type and size, so if the
  // instance grows, its filter has to change too.
  EXPECT_EQ(pool->size, 32u);
  auto* instance = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(platforms[0].interface);
  EXPECT_EQ(reinterpret_cast<void*>(instance->GetPciRom), image().RawSymbol("GetPciRom"));
  EXPECT_EQ(reinterpret_cast<void*>(instance->PlatformNotify), image().RawSymbol("PlatformNotify"));

  auto nulls = InstalledOf(gPlatformPciNullProtocolGuid);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0].handle, IMAGE_GLOBAL(image(), mNullProtocolHandle));
  auto* null = static_cast<PLATFORM_PCI_NULL_PROTOCOL*>(nulls[0].interface);
  EXPECT_EQ(null->Revision, 1u);
  EXPECT_EQ(null->Service[0](), EFI_SUCCESS);
  // The index is zero-based and the message one-based: i = 1 is reported as service 2. Service 1
  // was called above and is the one that succeeds.
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(null->Service[i](), EFI_UNSUPPORTED) << "service " << i + 1;
    EXPECT_EQ(null->Service[i], null->Service[1]) << "services 2 to 5 share one function";
  }
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(DriverEntry, SecondLoadFindsTheProtocolAndInstallsNothing) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  auto before = platform().handles().Installed().size();
  auto& second = LoadImage();
  // Counted between load and start, so that the record added by loading is not taken for the entry
  // point's work: N records become N + 1 on load and must still be N + 1 after Start.
  auto afterLoad = platform().handles().Installed().size();  // the loaded image protocol
  EXPECT_EQ(second.Start(), EFI_SUCCESS);
  EXPECT_EQ(platform().handles().Installed().size(), afterLoad);
  EXPECT_EQ(afterLoad, before + 1);
  EXPECT_EQ(IMAGE_GLOBAL(image(1), mRootBridgeIo), nullptr) << "no global touched";
}

// An empty optional means the board has no variable at all. The other fields are expectations: in
// the cases below the marker is due just where option0 is 0 and option2 is 1.
struct SetupCase {
  const char* name;
  std::optional<std::vector<std::uint8_t>> variable;
  bool marker;
  std::uint8_t option0, option1, option2;
};

class SetupOptions : public DriverEntry, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupOptions, DecideTheMarkerAndAreKept) {
  board.amdPlatformSetup = GetParam().variable;
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(InstalledOf(gSetupMarkerProtocolGuid).size(), GetParam().marker ? 1u : 0u);
  auto& setup = IMAGE_GLOBAL(image(), mPlatformSetup);
  EXPECT_EQ(setup.SetupOption0, GetParam().option0);
  EXPECT_EQ(setup.SetupOption1, GetParam().option1);
  EXPECT_EQ(setup.SetupOption2, GetParam().option2);
  EXPECT_TRUE(std::all_of(std::begin(setup.Carried), std::end(setup.Carried), [](auto b) { return b == 0; }));
}

// `size` must be at least the length of `head`, because the copy has no bounds check of its own.
// Setup({0, 0, 1}, 3) gives exactly those three bytes; with the default size, 31 zeros follow
// them.
std::vector<std::uint8_t> Setup(std::initializer_list<std::uint8_t> head, std::size_t size = 34) {
  std::vector<std::uint8_t> bytes(size, 0);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// The defaults are 0, 1, 0, so option1 tells them apart from a variable that was read. At 35 bytes
// the content is ignored and option1 is 1; at 3 bytes it is used and option1 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Variable, SetupOptions,
    ::testing::Values(SetupCase{"Absent", std::nullopt, false, 0, 1, 0},
                      SetupCase{"MarkerWanted", Setup({0, 0, 1}), true, 0, 0, 1},
                      SetupCase{"Option0SuppressesMarker", Setup({1, 0, 1}), false, 1, 0, 1},
                      SetupCase{"LargerThan34BytesIsDefaults", Setup({0, 0, 1}, 35), false, 0, 1, 0},
                      SetupCase{"ShortReadLeavesTheRestZero", Setup({0, 0, 1}, 3), true, 0, 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(DriverEntry, WithoutRootBridgeReturnsTheLookupErrorAndInstallsNothing) {
  board.omit.insert("root_bridge_io");
  EXPECT_EQ(StartImage(), EFI_NOT_FOUND);
  EXPECT_TRUE(InstalledOf(gEfiPciPlatformProtocolGuid).empty());
  EXPECT_TRUE(InstalledOf(gPlatformPciNullProtocolGuid).empty());
  EXPECT_TRUE(InstalledOf(gSetupMarkerProtocolGuid).empty());
}

TEST_F(DriverEntry, ExhaustedPoolForTheInstanceTakesTheMarkerBackAndSkipsNullProtocol) {
  // The filter is narrow so that other allocations still succeed and the entry point gets as far
  // as the instance.
  platform().memory().FailPoolAllocationsWhere(
      [](EFI_MEMORY_TYPE type, UINTN size) { return type == EfiBootServicesData && size == 32; });
  EXPECT_EQ(StartImage(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(InstalledOf(gSetupMarkerProtocolGuid).empty());
  EXPECT_TRUE(InstalledOf(gEfiPciPlatformProtocolGuid).empty());
  EXPECT_TRUE(InstalledOf(gPlatformPciNullProtocolGuid).empty());
}

TEST_F(DriverEntry, LoaderRefusesToStartWithoutThePcdProtocols) {
  // The refusal comes before the entry point runs, so it shows as an image that never started and
  // a recorded fault, not as an error from the driver.
  board.omit.insert("token_pcd");
  EXPECT_EQ(StartImage(), EFI_NOT_READY);
  EXPECT_FALSE(image().Started());
  ASSERT_FALSE(platform().faults().Empty());
  EXPECT_EQ(platform().faults().All().back().kind, "dispatch-dependency");
}

}  // namespace
