// pcisim fv on a real flash image from the Debian ovmf package, on damaged copies and on
// inputs it cannot use.
#include <gtest/gtest.h>

#include "support/ScratchDirectory.h"
#include "support/PcisimTool.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using test::Pcisim;
using Bytes = std::vector<char>;

// The flash image belongs to an installed package, not to the test data, so the fixture has to
// cope with its absence.
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";

// This process's own directory for the files the tests write.
const test::ScratchDirectory& Scratch() {
  // Built on first use and removed at normal process exit, so a file written by one statement can
  // be read by a later one through TempPath with the same name.
  static const test::ScratchDirectory directory;
  return directory;
}
std::string TempPath(const std::string& name) { return (Scratch() / name).string(); }

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or
// the content.
Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Written by length in binary mode, so zero bytes survive, and an empty vector leaves an empty
// file.
std::string Write(const std::string& name, const Bytes& bytes) {
  std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Every file of every volume, nested ones included, with the sections it was found through.
void Files(const nlohmann::json& volume, std::vector<nlohmann::json>& out);
// Recurses with Files: a section may hold further sections, for example after decompression, or a
// whole volume whose files may have sections again. Sections themselves are not collected, only
// the files below them.
void SectionVolumes(const nlohmann::json& sections, std::vector<nlohmann::json>& out) {
  for (const auto& section : sections) {
    if (section.contains("sections")) SectionVolumes(section["sections"], out);
    if (section.contains("volume")) Files(section["volume"], out);
  }
}
// Adds each file before those nested in it. `out` is appended to and never cleared, so one vector
// can collect several volumes.
void Files(const nlohmann::json& volume, std::vector<nlohmann::json>& out) {
  for (const auto& file : volume["files"]) {
    out.push_back(file);
    if (file.contains("sections")) SectionVolumes(file["sections"], out);
  }
}

class PcisimFv : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can assume the image exists.
  void SetUp() override {
    if (!std::filesystem::exists(kOvmfCode)) GTEST_SKIP() << kOvmfCode << " missing: the Debian ovmf package is not installed";
  }
};

TEST_F(PcisimFv, ListsEveryVolumeFileAndSectionOfTheOvmfImageIncludingThoseInsideItsLzmaSection) {
  auto run = Pcisim(std::string("fv --json ") + kOvmfCode);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto listing = nlohmann::json::parse(run.out);
  // Facts read from the image with a separate decoder: two volumes in the flash image, two more
  // in the main volume's LZMA section, 141 files in all.
  ASSERT_EQ(listing["volumes"].size(), 2u);
  EXPECT_EQ(listing["volumes"][0]["offset"], "0x0");
  EXPECT_EQ(listing["volumes"][0]["size"], "0x348000");
  // The second volume starts where the first ends: offset 0x0 plus size 0x348000.
  EXPECT_EQ(listing["volumes"][1]["offset"], "0x348000");
  // This total includes nested volumes, 2 + 2 = 4, while the "volumes" array holds just the two
  // outer ones.
  EXPECT_EQ(listing["volume_count"], 4);
  EXPECT_EQ(listing["file_count"], 141);
  EXPECT_TRUE(listing["damage"].empty());

  const auto& lzma = listing["volumes"][0]["files"][0]["sections"][0];
  EXPECT_EQ(lzma["guid"], "EE4E5898-3914-4259-9D6E-DC7BD79403CF");
  EXPECT_EQ(lzma["opened"], true);

  std::vector<nlohmann::json> files;
  for (const auto& volume : listing["volumes"]) Files(volume, files);
  // Walking the tree must find as many files as "file_count" claims, so the total and the listing
  // cannot drift apart.
  EXPECT_EQ(files.size(), 141u);
  std::vector<std::string> dxeCores;
  std::string pciBus;
  for (const auto& file : files) {
    if (file["type_name"] == "dxe-core") dxeCores.push_back(file["guid"]);
    // value() supplies "" for a file without a name, where a plain lookup would give null and fail
    // to convert.
    if (file["guid"] == "93B80004-9FB3-11D4-9A3A-0090273FC14D") pciBus = file.value("name", "");
  }
  // Comparing the whole vector checks the GUID and also that there is exactly one such file in all
  // volumes.
  EXPECT_EQ(dxeCores, std::vector<std::string>{"D6A2CB7F-6A18-4E2F-B43B-9920A733700A"});
  EXPECT_EQ(pciBus, "PciBusDxe");

  auto text = Pcisim(std::string("fv ") + kOvmfCode);
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("\"PciBusDxe\""), std::string::npos);
  EXPECT_NE(text.out.find("4 volumes, 141 files"), std::string::npos);
}

TEST_F(PcisimFv, ExtractsAFilesSectionFromANestedCompressedVolume) {
  std::string out = TempPath("pcisim-fv-ui.bin");
  // Makes sure that what is read back below was written by this run.
  std::filesystem::remove(out);
  auto run = Pcisim(std::string("fv ") + kOvmfCode +
                    " --extract 93B80004-9FB3-11D4-9A3A-0090273FC14D --section user-interface -o " + out);
  ASSERT_EQ(run.exitCode, 0);
  // The name is UTF-16 little endian: 9 characters and a terminator, 10 x 2 = 20 bytes. The length
  // is passed explicitly because the text would otherwise stop at its first zero byte.
  const std::string ui("P\0c\0i\0B\0u\0s\0D\0x\0e\0\0\0", 20);
  Bytes bytes = Slurp(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ui);

  // A section type can also be given as a number; 0x10 is the PE32 section, so the data starts
  // with the "MZ" of a DOS header. The same output file is used again, so its former content must
  // be replaced.
  auto pe = Pcisim(std::string("fv ") + kOvmfCode + " --extract 93B80004-9FB3-11D4-9A3A-0090273FC14D --section 0x10 -o " + out);
  ASSERT_EQ(pe.exitCode, 0);
  bytes = Slurp(out);
  // Stops the test before begin() + 2 could step past the end of a shorter result.
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "MZ");

  // A well-formed GUID that no file has gives 1; the malformed one in the next test gives 2.
  EXPECT_EQ(Pcisim(std::string("fv ") + kOvmfCode + " --extract 00000000-0000-0000-0000-000000000001 -o " + out).exitCode,
            1);
}

TEST_F(PcisimFv, DamageExitsOneAndUnusableInputExitsTwo) {
  Bytes image = Slurp(kOvmfCode);
  Bytes brokenLzma = image;
  // The offset is 0x10A8, inside the first volume, which ends at 0x348000. XOR with a nonzero
  // value changes the byte whatever it was.
  brokenLzma[0x90 + 0x18 + 0x1000] ^= 0x55;  // inside the LZMA data of the main volume
  Bytes brokenHeader = image;
  // 0x32 is the checksum's place in a volume header: 16 reserved bytes, 16 of GUID, 8 of length, 4
  // of signature, 4 of attributes and 2 of header length make 50. One flipped bit stops the
  // header's 16-bit words from summing to zero.
  brokenHeader[0x348000 + 0x32] ^= 1;  // the SEC volume's header checksum
  // Exit 1 means the image was listed but part of it is damaged; 2 means there was nothing to list
  // or the arguments were wrong. An intact variable store counts as a good image and gives 0.
  struct Case {
    const char* name;
    std::string arguments;
    int exitCode;
  } cases[] = {
      {"damaged LZMA data", "fv " + Write("pcisim-fv-lzma.fd", brokenLzma), 1},
      {"damaged volume header", "fv --json " + Write("pcisim-fv-header.fd", brokenHeader), 1},
      {"variable store only", "fv /usr/share/OVMF/OVMF_VARS_4M.fd", 0},
      {"a directory", "fv " + std::filesystem::temp_directory_path().string(), 2},
      {"a missing file", "fv /nonexistent/flash.fd", 2},
      {"no volume in it", "fv " + Write("pcisim-fv-none.bin", Bytes(4096, 'x')), 2},
      {"an empty file", "fv " + Write("pcisim-fv-empty.bin", {}), 2},
      {"a malformed GUID", std::string("fv ") + kOvmfCode + " --extract nonsense -o /dev/null", 2},
  };
  for (const Case& c : cases) {
    auto run = Pcisim(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
  }
  // Uses the file that filling the case table wrote, so it has to come after the table.
  auto damaged = nlohmann::json::parse(Pcisim("fv --json " + TempPath("pcisim-fv-header.fd")).out);
  ASSERT_EQ(damaged["damage"].size(), 1u);
  EXPECT_NE(damaged["damage"][0].get<std::string>().find("@0x348000"), std::string::npos) << damaged["damage"];
  // Only the first volume is left: the one with the bad header is reported under "damage", by its
  // offset, and not listed.
  EXPECT_EQ(damaged["volumes"].size(), 1u);
}

}  // namespace
