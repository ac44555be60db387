#include <gtest/gtest.h>

#include <cstring>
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

// GUID text as boards write it: the 36 characters, braced or not, digits of either case; any
// other length, a dash out of place or a character that is no hex digit is refused and leaves
// the GUID as it was.
TEST(GuidNames, ParsesGuidTextAndRefusesMalformedText) {
  const EFI_GUID expected{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {"12345678-9ABC-DEF0-0123-456789ABCDEF", true},
      {"12345678-9abc-def0-0123-456789abcdef", true},
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF}", true},
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF", false},
      {"12345678-9ABC-DEF0-0123-456789ABCDE", false},
      {"12345678-9ABC-DEF0-0123-456789ABCDEF0", false},
      {"123456789-ABC-DEF0-0123-456789ABCDEF", false},
      {"12345678-9ABC-DEF0-0123-456789ABCDEG", false},
      {"+2345678-9ABC-DEF0-0123-456789ABCDEF", false},
      {"12345678 9ABC-DEF0-0123-456789ABCDEF", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EFI_GUID guid{0xFFFFFFFF, 0, 0, {}};
    const EFI_GUID before = guid;
    EXPECT_EQ(sim::ParseGuid(c.text, guid), c.parses) << c.text;
    EXPECT_EQ(std::memcmp(&guid, c.parses ? &expected : &before, sizeof guid), 0) << c.text;
  }
  EFI_GUID back{};
  ASSERT_TRUE(sim::ParseGuid(sim::GuidText(gEfiPciIoProtocolGuid), back));
  EXPECT_EQ(std::memcmp(&back, &gEfiPciIoProtocolGuid, sizeof back), 0);
}

}  // namespace
