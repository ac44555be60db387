// The shipped PE32+ image in the platform: the image kind comes from the file, the image
// starts natively, and its linker map names its globals (and no functions).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ScratchDirectory.h"
#include "support/ImageFixture.h"
#include "sim/Platform.h"
#include "sim/image/DriverImage.h"
#include "sim/image/NativeExecution.h"
#include "sim/image/PeImage.h"

namespace {

// Checks the linker-map parser on a small sample text, then loads a real PE file into a simulated
// platform and compares what the loader reports with the file's own headers. The parser tests need
// no image. The fixture tests are compiled only when PCISIM_PE_IMAGE is defined, and each gets its
// own platform.
constexpr const char* kMap = R"(
 PlatformPciDxe

 Timestamp is 6b2ab20b (Tue Dec 22 17:23:23 2026)

 Preferred load address is 0000000140000000

 Start         Length     Name                   Class
 0001:00000000 000036ecH .text                   CODE
 0002:00000000 000002a0H .rdata                  DATA
 0003:00000000 00000030H .data                   DATA
 0003:00000030 000000e8H .bss                    DATA

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:000013c0       RecordPciConfigWrite       00000001400023c0     boot_script_BootScriptEntries.cpp.obj
 0002:00000010       gEfiPcdProtocolGuid        0000000140005010     firmware_src_Lookups.cpp.obj
 0003:00000030       mOptionRomList             0000000140006030     PlatformPkg_PlatformPciDxe_PciPlatformServices.cpp.obj
 0003:000000e0       mSystemTable               00000001400060e0     firmware_src_ImageEntryPoint.cpp.obj

 entry point at        0001:00001ec0
)";

TEST(LinkerMap, NamesTheFunctionsAndDataOfItsOwnLinkOnly) {
  // The second argument must equal the map's timestamp. Addresses come out relative to the
  // preferred load address: 0x1400023C0 - 0x140000000 = 0x23C0.
  auto all = sim::ParseLinkerMap(kMap, 0x6b2ab20b);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at("RecordPciConfigWrite").rva, 0x23C0u);
  EXPECT_TRUE(all.at("RecordPciConfigWrite").code);
  EXPECT_FALSE(all.at("mSystemTable").code);
  // One off in the timestamp is enough to reject the whole map, so stale addresses are never
  // paired with another build.
  EXPECT_TRUE(sim::ParseLinkerMap(kMap, 0x6b2ab20c).empty()) << "a map of another link";

  // The data-only form drops RecordPciConfigWrite, which lies in the CODE section 0001, and keeps
  // the other three.
  auto symbols = sim::ParseLinkerMapData(kMap, 0x6b2ab20b);
  EXPECT_EQ(symbols, (std::map<std::string, std::uint32_t>{
                         {"gEfiPcdProtocolGuid", 0x5010}, {"mOptionRomList", 0x6030}, {"mSystemTable", 0x60E0}}));
  EXPECT_TRUE(sim::ParseLinkerMapData("", 0).empty());
}

class ShippedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PE();
  }
  // Images are locals of the test bodies, so they are destroyed before the platform they were
  // loaded into.
  sim::Platform platform{sim::DefaultBoard()};
};

#ifdef PCISIM_PE_IMAGE
TEST_F(ShippedImage, LoaderPicksTheKindFromTheFile) {
  std::string error;
  auto pe = sim::LoadDriverImage(platform, PCISIM_PE_IMAGE, error);
  ASSERT_NE(pe, nullptr) << error;
  EXPECT_EQ(pe->ImageKind(), sim::DriverImage::Kind::Pe);
  auto host = sim::LoadDriverImage(platform, PCISIM_DEFAULT_HOST_IMAGE, error);
  ASSERT_NE(host, nullptr) << error;
  EXPECT_EQ(host->ImageKind(), sim::DriverImage::Kind::Host);

  test::ScratchDirectory scratch;
  const auto text = scratch.Write("pcisim-not-an-image.efi", "not an image");
  // The file exists here, so the refusal comes from its content; the path below fails because
  // nothing is there.
  EXPECT_EQ(sim::LoadDriverImage(platform, text.string(), error), nullptr);
  EXPECT_NE(error.find("neither"), std::string::npos) << error;
  EXPECT_EQ(sim::LoadDriverImage(platform, "/nonexistent/PlatformPciDxe.efi", error), nullptr);
}

TEST_F(ShippedImage, StartsNativelyAndItsGlobalsAndFunctionsAreFoundThroughTheMap) {
  std::string error;
  auto image = sim::PeImage::Load(platform, PCISIM_PE_IMAGE, error);
  ASSERT_NE(image, nullptr) << error;
  // The symbol's address is that of the global itself, hence a pointer to a pointer.
  auto* systemTable = image->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable");
  ASSERT_NE(systemTable, nullptr) << "no linker map beside " << PCISIM_PE_IMAGE;
  const auto at = reinterpret_cast<std::uint64_t>(systemTable);
  EXPECT_GE(at, image->Base());
  EXPECT_LT(at, image->Base() + image->Size());
  // Must be read before Start: the global is null until the entry point runs and stores the
  // platform's table.
  EXPECT_EQ(*systemTable, nullptr);
  EXPECT_EQ(image->Start(), EFI_SUCCESS);
  EXPECT_EQ(*systemTable, platform.SystemTable());
  // Functions are named as well: the entry point's symbol is the header's entry point.
  auto bytes = sim::ReadWholeFile(PCISIM_PE_IMAGE);
  ASSERT_TRUE(bytes.has_value());
  // The header is parsed from the file afresh, independently of the loader. Its entry point is
  // relative to the base, so the base is added before comparing.
  const auto layout = sim::ParsePeImage({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}).layout;
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(image->RawSymbol("_ModuleEntryPoint")), image->Base() + layout.entryPoint);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(platform.faults().Empty()) << platform.faults().All().front().detail;
}
#endif

}  // namespace
