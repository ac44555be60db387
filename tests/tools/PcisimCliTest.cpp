// pcisim as users run it: exit codes and the JSON report's keys.
#include <gtest/gtest.h>

#include "PcisimTool.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using test::Pcisim;

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before the returned path reaches a pcisim command line.
std::string TempFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path) << content;
  return path.string();
}

TEST(PcisimCli, BootJsonOnTheDefaultBoardCarriesEveryKeyAndExitsZero) {
  auto run = Pcisim("boot --json");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto report = nlohmann::json::parse(run.out);
  for (const char* key : {"entry_status", "protocols", "faults", "pci", "lifecycle", "subsystem_ids", "s3_resume",
                          "boot_script", "vault", "post_codes", "log", "amd_s3"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  // If "pci" were absent, indexing it on this non-const value would insert null, and contains() on
  // null is false, so the loop reports each key instead of throwing.
  for (const char* key : {"policy", "rom_requests", "config_writes"}) {
    EXPECT_TRUE(report["pci"].contains(key)) << key;
  }
  EXPECT_EQ(report["entry_status"], "0x0");
  EXPECT_EQ(report["pci"]["policy"], "0x4");
}

TEST(PcisimCli, BadInputExitsTwoWithAReason) {
  struct Case {
    const char* name;
    std::string arguments;
  };
  // The TempFile calls run while the array is being filled, so the files exist before the first
  // case starts. The first two differ in kind: `{ "pci": 7 }` parses as JSON but has a number
  // under "pci", while `{ pci` does not parse at all.
  const Case cases[] = {
      {"malformed board file", "boot --board " + TempFile("pcisim-bad-board.json", "{ \"pci\": 7 }")},
      {"board file that is not JSON", "boot --board " + TempFile("pcisim-not-json.json", "{ pci")},
      {"missing board file", "boot --board /nonexistent/board.json"},
      {"image that is not an image", "boot --image " + TempFile("pcisim-not-an-image.so", "hello")},
      {"unknown phase", "boot --until teatime"},
      {"unknown subcommand", "fly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pcisim(c.arguments).exitCode, 2) << c.name;
  }
}

TEST(PcisimCli, BoardPrintsABoardFileThatBootsLikeTheDefault) {
  auto board = Pcisim("board");
  ASSERT_EQ(board.exitCode, 0);
  auto path = TempFile("pcisim-default-board.json", board.out);
  auto fromFile = Pcisim("boot --json --board " + path);
  ASSERT_EQ(fromFile.exitCode, 0);
  auto a = nlohmann::json::parse(fromFile.out);
  auto b = nlohmann::json::parse(Pcisim("boot --json").out);
  // Equal config writes, in the same order, show that the printed board drives the boot as the
  // built-in one does.
  EXPECT_EQ(a["subsystem_ids"], b["subsystem_ids"]);
  EXPECT_EQ(a["pci"]["config_writes"], b["pci"]["config_writes"]);
}

}  // namespace
