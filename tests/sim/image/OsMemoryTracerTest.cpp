// The double-fetch tracer: an image call made in SMM with tracing on sees every access of the
// image's code to platform RAM; the image's CompareGuid given the same GUID twice reads each
// byte twice, given two GUIDs it reads each once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Library/FirmwareServices.h"
#include "sim/Platform.h"
#include "sim/image/CallIntoImage.h"
#include "sim/image/NativeExecution.h"
#include "support/ImageFixture.h"

namespace test {
namespace {

std::vector<std::string> DoubleFetches(const sim::FaultLog& faults) {
  std::vector<std::string> out;
  for (const auto& fault : faults.All()) {
    if (fault.kind == "double-fetch") out.push_back(fault.detail);
  }
  return out;
}

class OsMemoryTracer : public WithEachBuild<ImageFixture> {
 protected:
  void TearDown() override { sim::SetOsMemoryTracing(false); }

  // Two GUIDs in platform RAM, where the operating system could write them.
  EFI_GUID* TwoGuids() {
    VOID* block = nullptr;
    EXPECT_EQ(platform().memory().AllocatePool(EfiRuntimeServicesData, 2 * sizeof(EFI_GUID), &block), EFI_SUCCESS);
    auto* guids = static_cast<EFI_GUID*>(block);
    guids[0] = gEfiSmmCommunicationProtocolGuid;
    guids[1] = gEfiSmmCommunicationProtocolGuid;
    return guids;
  }

  BOOLEAN CompareInSmm(const EFI_GUID* first, const EFI_GUID* second) {
    auto compare = IMAGE_FUNCTION(image(), CompareGuid);
    BOOLEAN result = 0;
    platform().smm().RunInSmm(
        [&] { (void)sim::CallIntoImage("the test's SMM callback", [&] { result = compare(first, second); }); });
    return result;
  }
};

TEST_P(OsMemoryTracer, ABytesSecondReadInOneSmmCallIsADoubleFetch) {
  BindImage();
  EFI_GUID* guids = TwoGuids();
  sim::SetOsMemoryTracing(true);

  EXPECT_TRUE(CompareInSmm(&guids[0], &guids[1]));
  EXPECT_TRUE(DoubleFetches(platform().faults()).empty()) << "each byte read once";

  EXPECT_TRUE(CompareInSmm(&guids[0], &guids[0]));
  auto found = DoubleFetches(platform().faults());
  ASSERT_FALSE(found.empty());
  char at[32];
  std::snprintf(at, sizeof at, "read 0x%lX", static_cast<unsigned long>(reinterpret_cast<std::uint64_t>(guids)));
  EXPECT_NE(found[0].find(std::string("the test's SMM callback ") + at), std::string::npos) << found[0];
  EXPECT_NE(found[0].find("a second time in one call"), std::string::npos) << found[0];

  // Outside SMM, or with the tracer off, nothing is traced.
  platform().faults().Clear();
  sim::SetOsMemoryTracing(false);
  EXPECT_TRUE(CompareInSmm(&guids[0], &guids[0]));
  EXPECT_TRUE(DoubleFetches(platform().faults()).empty());
  guids[0].Data1 = 0;  // the memory is writable again
  EXPECT_FALSE(CompareInSmm(&guids[0], &guids[1]));
}

INSTANTIATE_FOR_EACH_BUILD(OsMemoryTracer);

}  // namespace
}  // namespace test
