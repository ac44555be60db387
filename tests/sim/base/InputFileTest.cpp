// Input files come back byte for byte up to their cap and not one byte beyond; text from
// outside is printed with its control characters written out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ScratchDirectory.h"
#include "sim/base/InputFile.h"
#include "sim/base/PrintableText.h"

namespace {

TEST(InputFile, AFileIsReadWholeUpToItsCapAndRefusedOneBytePast) {
  test::ScratchDirectory scratch;
  const std::filesystem::path& dir = scratch.path();
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
  std::ofstream(dir / "f", std::ios::binary) << content;
  std::ofstream(dir / "none", std::ios::binary);

  sim::InputFile whole = sim::ReadInputFile(dir / "f", "test file", content.size());
  EXPECT_TRUE(whole.Ok()) << whole.error;
  EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.end()), content);

  sim::InputFile over = sim::ReadInputFile(dir / "f", "test file", content.size() - 1);
  EXPECT_FALSE(over.Ok());
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_NE(over.error.find("is 5000 bytes, more than the 4999 bytes a test file may have"), std::string::npos)
      << over.error;

  sim::InputFile empty = sim::ReadInputFile(dir / "none", "test file", 0);
  EXPECT_TRUE(empty.Ok()) << empty.error;
  EXPECT_TRUE(empty.bytes.empty());

  // /proc files claim a size of 0: the cap holds by what is read, not by what is claimed.
  sim::InputFile claimed = sim::ReadInputFile("/proc/self/maps", "test file", 16);
  EXPECT_NE(claimed.error.find("is at least 17 bytes, more than the 16 bytes"), std::string::npos) << claimed.error;
}

TEST(InputFile, SizesInMessagesAreInTheirLargestWholeUnit) {
  EXPECT_EQ(sim::SizeText(16ull << 20), "16 MiB");
  EXPECT_EQ(sim::SizeText(512ull << 10), "512 KiB");
  EXPECT_EQ(sim::SizeText(1000), "1000 bytes");
  EXPECT_EQ(sim::SizeText(0), "0 bytes");
}

TEST(PrintableText, ControlCharactersAndBytesThatAreNotUtf8AreWrittenOut) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
      {"\xC2\x9B" "31m", "\\u{009B}31m"},        // C1 control: CSI
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},  // kept
      {"\xFF\xC3", "\\xFF\\xC3"},                // not UTF-8, and a sequence cut short
      {"\xC0\x80", "\\xC0\\x80"},                // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},        // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(sim::Printable(c.in), c.out) << c.in;
}

}  // namespace
