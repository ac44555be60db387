// The boot script and the vault as the report shows them, read through the records the
// settings publish.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Protocol/SmmReadyToLock.h"
#include "boot_script/RecorderFixture.h"
#include "sim/s3/BootScriptReport.h"

namespace test {
namespace {

class BootScriptReportTest : public RecorderFixture {};

TEST_F(BootScriptReportTest, ShowsTheOpenScriptTheClosedOneAndTheVault) {
  std::size_t dxe = Bind();
  ASSERT_EQ(Init(dxe), EFI_SUCCESS);
  // Initialised but with nothing recorded yet, the recorder has no table, and the report must
  // still be complete, with address 0 and empty lists.
  auto empty = sim::BootScriptReportJson(platform());
  EXPECT_EQ(empty["boot_script"]["table_address"], "0x0");
  EXPECT_TRUE(empty["boot_script"]["entries"].empty());
  EXPECT_TRUE(empty["vault"].empty());

  ASSERT_EQ(Record32(1ull << 24 | 0x4C, 0x12345678, dxe), EFI_SUCCESS);
  const std::uint8_t word[] = {0xCD, 0xAB};
  ASSERT_EQ(Record(EfiBootScriptWidthUint16, 2ull << 24 | 3 << 16 | 1 << 8 | 0x4E, word, dxe), EFI_SUCCESS);
  auto open = sim::BootScriptReportJson(platform())["boot_script"];
  EXPECT_EQ(open["table_address"], fmt::format("0x{:X}", std::uint64_t{Active(dxe)->TableAddress}));
  EXPECT_EQ(open["page_count"], 4);
  // 13 for the header, 23 for the dword entry and 21 for the word entry. No terminator is counted,
  // and script_length stays 0 while the script is open.
  EXPECT_EQ(open["used_length"], 57);
  EXPECT_EQ(open["script_length"], 0);
  EXPECT_EQ(open["locked"], false);
  auto expected = nlohmann::json::parse(R"([
    {"offset": 13, "opcode": "0x4", "length": 23, "width": 2, "width_name": "Uint32", "count": 1,
     "address": "0x100004C", "data": ["0x12345678"]},
    {"offset": 36, "opcode": "0x4", "length": 21, "width": 1, "width_name": "Uint16", "count": 1,
     "address": "0x203014E", "data": ["0xABCD"]}
  ])");
  EXPECT_EQ(open["entries"], expected);

  // The lock closes the script: the 3-byte terminator takes 57 to 60. The entries are compared
  // with the same expected list, so the terminator must not show up as one.
  InstallDxeLock();
  auto closed = sim::BootScriptReportJson(platform());
  EXPECT_EQ(closed["boot_script"]["locked"], true);
  EXPECT_EQ(closed["boot_script"]["script_length"], 60);
  EXPECT_EQ(closed["boot_script"]["entries"], expected);
  // The first length is the table's four pages of 4096 bytes.
  auto vault = nlohmann::json::parse(R"([
    {"id": "AEA6B965-DCF5-4311-B4B8-0F12464494D2", "name": "ScriptDataVaultId", "length": 16384, "attributes": "0x1"},
    {"id": "1810AB4A-2314-4DF6-81EB-67C6EC058591", "name": "ScriptAddressVaultId", "length": 8, "attributes": "0x1"}
  ])");
  EXPECT_EQ(closed["vault"], vault);

  // Once the SMM copy holds the table, the report follows it.
  std::size_t smm = Bind();
  ASSERT_EQ(InitInSmm(smm), EFI_SUCCESS);
  ASSERT_EQ(platform().smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
  // An ASSERT inside the lambda leaves only the lambda, so the checks below still run if this
  // write is refused.
  InSmm([&] { ASSERT_EQ(Record32(1ull << 24 | 0x4C, 0x0BADF00D, smm), EFI_SUCCESS); });
  auto held = sim::BootScriptReportJson(platform())["boot_script"];
  // 57 + 23 = 80 without the terminator and 83 with it: a write recorded after the lock still
  // leaves a closed script.
  EXPECT_EQ(held["used_length"], 80);
  EXPECT_EQ(held["script_length"], 83);
  ASSERT_EQ(held["entries"].size(), 3u);
  EXPECT_EQ(held["entries"][2]["data"], nlohmann::json::array({"0x0BADF00D"}));
  // The six keys are those read above, so following the SMM copy adds none to the report.
  EXPECT_EQ(held.size(), 6u);
}

// Each datum as wide as the entry's width says, little-endian, in upper-case hex; data that do
// not divide into such data show nothing rather than a part of a value.
TEST(BootScriptDataText, ShowsEveryDatumAsWideAsItsWidth) {
  struct Case {
    const char* name;
    std::uint32_t width;
    std::vector<std::uint8_t> data;
    const char* text;
  };
  // Bytes are grouped by width and read little-endian, leading zeros kept: four FIFO bytes of
  // width 2 give two words. Three bytes do not fill a dword, and a 64-bit fill is no allowed
  // width, so both give an empty text.
  const Case cases[] = {
      {"bytes", EfiBootScriptWidthUint8, {0x0A, 0xF0}, "0x0A 0xF0"},
      {"word", EfiBootScriptWidthUint16, {0xCD, 0xAB}, "0xABCD"},
      {"dword", EfiBootScriptWidthUint32, {0x0D, 0xF0, 0xAD, 0x0B}, "0x0BADF00D"},
      {"qword", EfiBootScriptWidthUint64, {1, 2, 3, 4, 5, 6, 7, 0x80}, "0x8007060504030201"},
      {"fifo", EfiBootScriptWidthFifoUint16, {0x01, 0x00, 0x00, 0x02}, "0x0001 0x0200"},
      {"fill", EfiBootScriptWidthFillUint32, {0xEF, 0xBE, 0xAD, 0xDE}, "0xDEADBEEF"},
      {"cut datum", EfiBootScriptWidthUint32, {1, 2, 3}, ""},
      {"no such width", EfiBootScriptWidthFillUint64, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
  };
  for (const Case& c : cases) {
    // Only width and data are set; the text has to follow from these two, without count or
    // address.
    sim::BootScriptEntry entry;
    entry.width = c.width;
    entry.data = c.data;
    EXPECT_EQ(sim::BootScriptDataText(entry), c.text) << c.name;
    // The separate values joined by spaces must equal the text, so the two functions cannot drift
    // apart. Where nothing can be shown, the list has to be empty.
    EXPECT_EQ(fmt::format("{}", fmt::join(sim::BootScriptDataValues(entry), " ")), c.text) << c.name;
  }
}

}  // namespace
}  // namespace test
