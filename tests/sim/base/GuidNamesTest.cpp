#include <gtest/gtest.h>

#include <string>

#include "sim/base/GuidNames.h"
#include "Protocol/PciIo.h"
#include "Protocol/PciPlatform.h"
#include "Protocol/SmmCommunication.h"
#include "Guid/SmmCommRegionTable.h"

namespace {

// Known GUIDs by name, found whatever their place in the table; a GUID one bit away from a
// known one, or past both ends of it, is written as text.
TEST(GuidNames, KnownGuidsAreNamedAndOthersWrittenAsText) {
  EFI_GUID offByOne = gEfiPciIoProtocolGuid;
  offByOne.Data4[7] ^= 1;
  const EFI_GUID lowest{};
  const EFI_GUID highest{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  const struct {
    EFI_GUID guid;
    std::string name;
  } cases[] = {
      {gEfiPciPlatformProtocolGuid, "EFI_PCI_PLATFORM_PROTOCOL"},
      {gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
      {gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"},
      {gSmmCommRegionTableGuid, "SmmCommRegionTable"},
      {offByOne, sim::GuidText(offByOne)},
      {lowest, "00000000-0000-0000-0000-000000000000"},
      {highest, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::GuidName(c.guid), c.name);
    const bool known = c.name != sim::GuidText(c.guid);
    EXPECT_EQ(sim::KnownGuidName(c.guid), known ? c.name : "") << c.name;
    std::string appended = "PUSH ";
    sim::AppendGuidName(appended, c.guid);
    EXPECT_EQ(appended, "PUSH " + c.name);
  }
  std::string text = "{";
  sim::AppendGuidText(text, gEfiPciIoProtocolGuid);
  EXPECT_EQ(text, "{" + sim::GuidText(gEfiPciIoProtocolGuid));
  EXPECT_EQ(sim::GuidText(EFI_GUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}),
            "12345678-9ABC-DEF0-0102-030405060708");
}

}  // namespace
