// pcisim with the shipped PE32+ image: the same JSON report as the host image on the default
// board (addresses aside), and exit code 2 with the loader's reason for a file it refuses.
#include <gtest/gtest.h>

#include "support/ScratchDirectory.h"
#include "support/PcisimTool.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/image/NativeExecution.h"
#include "support/PeBuilder.h"
#include "sim/image/PeImage.h"
#include "support/BothImagesFixture.h"

namespace {

using test::Pcisim;
using test::ToolRun;

// This process's own directory for the files the tests write.
const test::ScratchDirectory& Scratch() {
  // Created on the first call and shared by the tests of this process, so file names must differ
  // or be removed between uses. The directory object lives until the process exits.
  static const test::ScratchDirectory directory;
  return directory;
}

// Replaces a file of the same name. The temporary stream is closed before the path is returned, so
// the tool finds the whole file.
std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  auto path = Scratch() / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

TEST(PcisimPeImage, BootJsonOnTheDefaultBoardMatchesTheHostImage) {
  SKIP_UNLESS_PE();
#ifdef PCISIM_PE_IMAGE
  ToolRun host = Pcisim("boot --json");
  ToolRun pe = Pcisim(std::string("boot --json --image ") + PCISIM_PE_IMAGE);
  ASSERT_EQ(host.exitCode, 0) << host.out;
  ASSERT_EQ(pe.exitCode, 0) << pe.out;
  // Both reports go through the same address normalisation and the same dump, so what still
  // differs is content. EXPECT_TRUE on the comparison keeps a failure from printing two whole
  // reports; FirstDifference names the place instead.
  const std::string expected = test::NormaliseAddresses(nlohmann::json::parse(host.out)).dump(2);
  const std::string actual = test::NormaliseAddresses(nlohmann::json::parse(pe.out)).dump(2);
  EXPECT_TRUE(actual == expected) << "the reports differ at " << test::FirstDifference(expected, actual);
#endif
}

TEST(PcisimPeImage, RefusedFilesExitTwoWithTheLoadersReason) {
  auto subsystem = sim::PeBuilder({0xC3}).Build();
  // 10 is the PE subsystem of an EFI application. The code itself is a single RET (0xC3), so only
  // this header field sets the file apart from a plain build.
  sim::PeBuilder::Poke<std::uint16_t>(
      subsystem, sim::PeBuilder::kOptionalHeaderAt + offsetof(sim::pe::OptionalHeader64, Subsystem), 10);
  auto truncated = sim::PeBuilder({0xC3}).Build();
  truncated.resize(0x180);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  for (const Case& c : {Case{"application", subsystem}, Case{"truncated", truncated}}) {
    // The expected text comes from the parser itself, so the test holds no copy of its wording. It
    // must not be empty, because find() would then match any report.
    const std::string reason = sim::ParsePeImage(c.bytes).reason;
    ASSERT_FALSE(reason.empty()) << c.name;
    const std::string path = WriteFile(std::string("pcisim-") + c.name + ".efi", c.bytes);
    ToolRun run = Pcisim("boot --json --image " + path);
    // Removed ahead of the checks, since a failing ASSERT leaves the test at once.
    std::filesystem::remove(path);
    EXPECT_EQ(run.exitCode, 2) << c.name;
    auto report = nlohmann::json::parse(run.out);
    ASSERT_TRUE(report.contains("load_error")) << c.name;
    EXPECT_NE(report["load_error"].get<std::string>().find(reason), std::string::npos)
        << c.name << ": " << report["load_error"];
    EXPECT_TRUE(report["lifecycle"].empty()) << "nothing ran";
  }
}

TEST(PcisimPeImage, AFileOfNeitherKindExitsTwo) {
  // These six bytes start with neither the PE nor the ELF signature.
  const std::string path = WriteFile("pcisim-neither.efi", {'#', '!', '/', 'b', 'i', 'n'});
  ToolRun run = Pcisim("boot --json --image " + path);
  std::filesystem::remove(path);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(nlohmann::json::parse(run.out).contains("load_error"));
}

}  // namespace
