// A fault of the image's code inside a guarded call ends that call and is recorded, with
// either build of the image: the process goes on, the platform's state is put back, and the
// image runs again afterwards. A fault in a nested call also ends the image code that made
// the platform call around it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Library/FirmwareServices.h"
#include "amd_s3_save/AmdS3SaveLib.h"
#include "sim/Platform.h"
#include "sim/image/CallIntoImage.h"
#include "support/ImageFixture.h"

namespace test {
namespace {

// An address with no memory behind it: a page mapped and unmapped again.
std::uint64_t UnmappedAddress() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  return reinterpret_cast<std::uint64_t>(page) + 0x58;
}

struct WildRead {
  const char* name;
  std::uint64_t (*address)(sim::Platform&);
  const char* kind;
  const char* detail;  // "{}" stands for the address, in hex
};

const WildRead kWildReads[] = {
    {"AnUnmappedPage", [](sim::Platform&) { return UnmappedAddress(); }, "native-access", "read of 0x{}"},
    {"SmramFromOutsideSmm", [](sim::Platform& p) { return p.smm().smram().Base() + 0x40; }, "native-access",
     "read of 0x{} in SMRAM from outside SMM"},
    {"ANonCanonicalAddress", [](sim::Platform&) { return std::uint64_t{0x8000'0000'0000'1000}; },
     "native-access", "non-canonical address by"},
};

// The image's CompareGuid on two GUIDs, in a guard of its own.
bool Compare(const sim::DriverImage& image, std::uint64_t first, std::uint64_t second, BOOLEAN& result) {
  auto compare = IMAGE_FUNCTION(image, CompareGuid);
  return sim::CallIntoImage("CompareGuid", [&] {
    result = compare(reinterpret_cast<const EFI_GUID*>(first), reinterpret_cast<const EFI_GUID*>(second));
  });
}

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
  return text;
}

class ImageCodeFault : public WithEachBuild<ImageFixture> {};

TEST_P(ImageCodeFault, AWildReadEndsTheCallWithARecordedFaultAndTheImageRunsAgain) {
  BindImage();
  const EFI_GUID guid = gEfiSmmCommunicationProtocolGuid;
  const auto good = reinterpret_cast<std::uint64_t>(&guid);
  for (const WildRead& c : kWildReads) {
    SCOPED_TRACE(c.name);
    platform().faults().Clear();
    const std::uint64_t wild = c.address(platform());
    BOOLEAN result = 7;
    EXPECT_THROW((void)Compare(image(), good, wild, result), sim::ImageFault);
    ASSERT_EQ(platform().faults().All().size(), 1u);
    const auto& fault = platform().faults().All()[0];
    EXPECT_EQ(fault.kind, c.kind);
    std::string detail = c.detail;
    if (auto at = detail.find("{}"); at != std::string::npos) {
      detail.replace(at, 2, Hex(wild));
    }
    EXPECT_NE(fault.detail.find(detail), std::string::npos) << fault.detail;
    EXPECT_NE(fault.detail.find(GetParam() == ImageBuild::Host ? ".so +0x" : ".efi +0x"), std::string::npos)
        << "names the image's code: " << fault.detail;
    EXPECT_FALSE(sim::image_call::Active());
    EXPECT_EQ(platform().events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

    result = 0;
    EXPECT_TRUE(Compare(image(), good, good, result)) << "the image runs again";
    EXPECT_TRUE(result);
  }
}

// The image's ready-to-boot callback closes its event first; the stand-in CloseEvent calls
// into the image again, and that call reads a wild address.
const sim::DriverImage* gRunning = nullptr;
std::uint64_t gWild = 0;
bool gNestedReturned = true;

EFI_STATUS EFIAPI CloseEventIntoAFault(EFI_EVENT) {
  BOOLEAN result = 0;
  const EFI_GUID guid{};
  gNestedReturned = Compare(*gRunning, reinterpret_cast<std::uint64_t>(&guid), gWild, result);
  return EFI_SUCCESS;
}

TEST_P(ImageCodeFault, ANestedFaultEndsTheImageCodeAroundItToo) {
  BindImage();
  EFI_BOOT_SERVICES services = *platform().SystemTable()->BootServices;
  services.CloseEvent = CloseEventIntoAFault;
  IMAGE_GLOBAL(image(), mBootServices) = &services;
  auto* event = reinterpret_cast<EFI_EVENT>(0x5000);
  IMAGE_GLOBAL(image(), mCloseTableEvent) = event;
  gRunning = &image();
  gWild = UnmappedAddress();
  auto callback = IMAGE_FUNCTION_POINTER(image(), AmdS3SaveCloseTableCallBack);
  EXPECT_THROW(sim::CallIntoImage("AmdS3SaveCloseTableCallBack", [&] { callback(event, nullptr); }),
               sim::ImageFault);
  EXPECT_FALSE(gNestedReturned) << "the nested call ended at its own guard";
  ASSERT_EQ(platform().faults().All().size(), 1u) << "recorded once";
  EXPECT_NE(platform().faults().All()[0].detail.find("read of 0x" + Hex(gWild)), std::string::npos);
  // Had the callback gone on after CloseEvent, it would have cleared its event.
  EXPECT_EQ(IMAGE_GLOBAL(image(), mCloseTableEvent), event);
  IMAGE_GLOBAL(image(), mBootServices) = platform().SystemTable()->BootServices;
  gRunning = nullptr;
}

INSTANTIATE_FOR_EACH_BUILD(ImageCodeFault);

}  // namespace
}  // namespace test
