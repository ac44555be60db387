// A driver whose entry point fails is unloaded: whatever the platform still holds that points
// into it is named at unload, and a later touch of its memory is caught and recorded, with
// either build of the image.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/BothImagesFixture.h"
#include "Protocol/LoadedImage.h"
#include "sim/Platform.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeImage.h"

namespace {

// The GUIDs differ only in the last digit of their first field, 0x5E1F0A11 to 0x5E1F0A15, so a
// recorded detail that prints one can be traced to the leftover it was planted for.
constexpr EFI_GUID kLeftGuid = {0x5E1F0A11, 0x2C3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr EFI_GUID kMemberGuid = {0x5E1F0A12, 0x2C3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr EFI_GUID kNotifyGuid = {0x5E1F0A13, 0x2C3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr EFI_GUID kTableGuid = {0x5E1F0A14, 0x2C3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr EFI_GUID kSmmGuid = {0x5E1F0A15, 0x2C3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

// Keeps the order of the log, which the tests rely on when they pick a record by index, and copies
// the texts, so a result does not grow with later faults and has to be fetched again.
std::vector<std::string> FaultsOf(const sim::FaultLog& faults, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& fault : faults.All()) {
    if (fault.kind == kind) out.push_back(fault.detail);
  }
  return out;
}

// Matches by substring, so callers can pass a fragment and leave out handles and addresses that
// vary between runs.
bool AnyHolds(const std::vector<std::string>& details, const std::string& text) {
  for (const auto& detail : details) {
    if (detail.find(text) != std::string::npos) return true;
  }
  return false;
}

class ImageUnload : public test::BothImages {
 protected:
  void SetUp() override {
    test::BothImages::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the setup
    // would go on for a skipped parameter.
    if (IsSkipped()) return;
    platform = std::make_unique<sim::Platform>(sim::DefaultBoard());
    std::string error;
    image = sim::LoadDriverImage(*platform, test::ImagePath(GetParam()), error);
    ASSERT_NE(image, nullptr) << error;
    // The entry fails: no pool for its protocol instance.
    platform->memory().FailPoolAllocationsWhere(
        [](EFI_MEMORY_TYPE type, UINTN size) { return type == EfiBootServicesData && size == 32; });
  }
  // Members are destroyed in reverse order of declaration, which would take image before platform;
  // the explicit reset turns that round.
  void TearDown() override { platform.reset(); }  // before the image object goes

  // A missing symbol fails the test but does not stop it: the caller still gets the null pointer.
  void* Code(const char* name) const {
    void* symbol = image->RawSymbol(name);
    EXPECT_NE(symbol, nullptr) << name;
    return symbol;
  }

  // Leaves behind, on the platform's side, one reference of each kind into the image.
  void PlantLeftovers() {
    // A null handle asks for a new one. It is set back to null before the second install, so that
    // kMemberGuid gets a handle of its own instead of joining the first.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform->handles().InstallProtocolInterface(&handle, kLeftGuid, Code("mPlatformPciNullProtocol")),
              EFI_SUCCESS);
    VOID* instance = nullptr;
    // The size matters: SetUp makes 32-byte requests of this memory type fail, while 16 bytes,
    // room for two pointers, still succeed.
    ASSERT_EQ(platform->memory().AllocatePool(EfiBootServicesData, 16, &instance), EFI_SUCCESS);
    // The interface itself lies in pool, outside the image; only its second slot points in. With
    // 8-byte pointers that slot is at offset 1 * 8, the "+0x8" expected in the unload record.
    void* members[2] = {nullptr, Code("OnDxeSmmReadyToLock")};
    std::memcpy(instance, members, sizeof members);
    handle = nullptr;
    ASSERT_EQ(platform->handles().InstallProtocolInterface(&handle, kMemberGuid, instance), EFI_SUCCESS);
    auto notify = reinterpret_cast<EFI_EVENT_NOTIFY>(Code("OnDxeSmmReadyToLock"));
    // Kept in the fixture so that a test can signal it after the unload.
    ASSERT_EQ(platform->events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &event), EFI_SUCCESS);
    EFI_EVENT registered = nullptr;
    ASSERT_EQ(platform->events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &registered),
              EFI_SUCCESS);
    VOID* key = nullptr;
    ASSERT_EQ(platform->handles().RegisterProtocolNotify(kNotifyGuid, registered, &key), EFI_SUCCESS);
    ASSERT_EQ(platform->tables().InstallConfigurationTable(kTableGuid, Code("mOptionRomList")), EFI_SUCCESS);
    // A failed ASSERT in here leaves just the lambda, not PlantLeftovers or the test. Both
    // registrations use kSmmGuid, the GUID later passed to SmiManage to reach the handler.
    platform->smm().RunInSmm([&] {
      VOID* smmKey = nullptr;
      ASSERT_EQ(platform->smm().RegisterProtocolNotify(
                    &kSmmGuid, reinterpret_cast<EFI_SMM_NOTIFY_FN>(Code("OnSmmReadyToLock")), &smmKey),
                EFI_SUCCESS);
      EFI_HANDLE dispatch = nullptr;
      ASSERT_EQ(platform->smm().SmiHandlerRegister(
                    reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(Code("OnSmmReadyToLock")), &kSmmGuid, &dispatch),
                EFI_SUCCESS);
    });
  }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::DriverImage> image;
  EFI_EVENT event = nullptr;
};

TEST_P(ImageUnload, EveryReferenceLeftIntoTheImageIsNamedAtUnload) {
  PlantLeftovers();
  // The leftovers must be planted before this call, because the entry point fails and the unload,
  // with its search for references, happens inside it.
  ASSERT_EQ(image->Start(), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(image->Unloaded());
  auto references = FaultsOf(platform->faults(), "unloaded-image-reference");
  const std::string left = sim::HandleDatabase::GuidToString(kLeftGuid);
  const std::string expected[] = {
      "the interface of",
      "the member at +0x8 of the interface of",
      "the notify function of event",
      "the notify function of the protocol-notify registration for",
      "the configuration table entry",
      "the SMM protocol-notify registration for",
      "the SMI handler for",
  };
  for (const auto& text : expected) {
    EXPECT_TRUE(AnyHolds(references, text)) << text;
  }
  EXPECT_TRUE(AnyHolds(references, left + "} on handle")) << "the interface names its GUID and handle";
  EXPECT_TRUE(AnyHolds(references, "points into the unloaded image"));
  // Seven texts, seven records. Two planted events share a notify function, but the one tied to
  // kNotifyGuid is expected under its registration and not a second time as a plain event.
  EXPECT_EQ(references.size(), std::size(expected));
  EXPECT_TRUE(FaultsOf(platform->faults(), "unloaded-image-access").empty()) << "nothing touched it yet";

  // The image handle keeps no loaded image protocol.
  VOID* loaded = nullptr;
  EXPECT_NE(platform->handles().HandleProtocol(image->Handle(), gEfiLoadedImageProtocolGuid, &loaded), EFI_SUCCESS);
}

TEST_P(ImageUnload, TouchesOfTheUnloadedImageAreCaughtAndRecorded) {
  PlantLeftovers();
  // The address is looked up while the image is still loaded. Volatile makes the later read a real
  // memory access, which the test needs in order to provoke a record.
  auto* interface = static_cast<volatile std::uint64_t*>(Code("mPlatformPciNullProtocol"));
  ASSERT_EQ(image->Start(), EFI_OUT_OF_RESOURCES);

  // A call: the event's notify function lies in the unloaded code.
  EXPECT_EQ(platform->events().SignalEvent(event), EFI_SUCCESS);
  auto touches = FaultsOf(platform->faults(), "unloaded-image-access");
  ASSERT_EQ(touches.size(), 1u);
  EXPECT_NE(touches[0].find("call into the unloaded image"), std::string::npos) << touches[0];

  // An SMI handler in the unloaded image fails at once.
  EFI_STATUS status = EFI_SUCCESS;
  // Status starts as EFI_SUCCESS, so the EFI_ABORTED checked below can only have come from
  // SmiManage.
  platform->smm().RunInSmm([&] {
    UINTN size = 0;
    status = platform->smm().SmiManage(&kSmmGuid, nullptr, nullptr, &size);
  });
  EXPECT_EQ(status, EFI_ABORTED);

  // A read of the interface: recorded, and it reads as poison that leads back into the image.
  const std::uint64_t word = interface[0];
  touches = FaultsOf(platform->faults(), "unloaded-image-access");
  // The count runs on through the test: one record from the signalled event, one from the SMI
  // handler, and the read is the third, at index 2.
  ASSERT_EQ(touches.size(), 3u);
  EXPECT_NE(touches[2].find("read of"), std::string::npos) << touches[2];
  using Member = EFI_STATUS(EFIAPI*)();
  // The word just read is used as a function pointer, as a caller holding the stale interface
  // would do. The call comes back with EFI_ABORTED and adds the fourth record.
  EXPECT_EQ(reinterpret_cast<Member>(word)(), EFI_ABORTED);
  EXPECT_EQ(FaultsOf(platform->faults(), "unloaded-image-access").size(), 4u);
}

// The PE image's pages are retired: never handed out again, unusable in the memory map.
TEST_P(ImageUnload, ThePeImagesPagesAreNeverHandedOutAgain) {
  // The cast tells the two builds apart: it gives null for the host image, which has no pages of
  // the platform's memory to check.
  auto* pe = dynamic_cast<sim::PeImage*>(image.get());
  if (pe == nullptr) GTEST_SKIP() << "the host image lives in the host's own mapping";
  // Nothing was planted here, so the failed start and the unload must leave the fault log empty,
  // as the last check demands.
  ASSERT_EQ(image->Start(), EFI_OUT_OF_RESOURCES);
  bool retired = false;
  for (const auto& range : platform->memory().MemoryMap()) {
    retired = retired || (range.start == pe->Base() && range.type == EfiUnusableMemory);
  }
  EXPECT_TRUE(retired);
  EFI_PHYSICAL_ADDRESS at = pe->Base();
  // AllocateAddress asks for exactly the page at the old base, so success would mean that the page
  // had been given back.
  EXPECT_NE(platform->memory().AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  EXPECT_TRUE(platform->faults().Empty());
}

INSTANTIATE_FOR_BOTH_IMAGES(ImageUnload);

}  // namespace
