// pcisim board --from-sysfs / --from-lspci as users run it: the board of this machine and of a
// checked-in dump boot, and input that cannot be read gets exit 2 and one line saying why.
#include <gtest/gtest.h>

#include "support/ScratchDirectory.h"
#include "support/PcisimTool.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using test::Pcisim;
using Json = nlohmann::json;

// The expected board name in the dump test follows this file's name: lspci-xxxx-vm.txt gives
// "machine-lspci-xxxx-vm".
const std::string kDump = std::string(PCISIM_SOURCE_DIR) + "/tests/data/lspci-xxxx-vm.txt";

// This process's own directory for the files the tests write.
const test::ScratchDirectory& Scratch() {
  // Created on the first call and destroyed at normal process exit, which removes the directory
  // with all its files. The tests share it, so two files with one name would overwrite each other.
  static const test::ScratchDirectory directory;
  return directory;
}

std::string TempFile(const std::string& name, const std::string& content) {
  auto path = Scratch() / name;
  std::ofstream(path) << content;
  return path.string();
}

// Standard error of a run, standard output dropped.
std::string ErrorOf(const std::string& arguments) {
  // The order of the redirections matters: 2>&1 first points standard error at the pipe, then
  // >/dev/null moves standard output alone. Reversed, both would go to /dev/null and the result
  // would be empty.
  std::string command = std::string(PCISIM_PCISIM_TOOL) + " " + arguments + " 2>&1 >/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    // fread returns 0 at the end of the output, which ends the loop; a short last chunk is
    // appended with its real length n.
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) {
      out.append(chunk, n);
    }
    pclose(pipe);
  }
  return out;
}

// Compares the strings exactly, so callers must use the board's own form: "0x00" for a bus but
// "0x0" for a function. The result points into `board` and is valid only while that value lives
// unchanged; null means no such function.
const Json* FunctionAt(const Json& board, const std::string& bus, const std::string& device,
                       const std::string& function) {
  for (const auto& f : board["pci"]) {
    if (f["bus"] == bus && f["device"] == device && f["function"] == function) {
      return &f;
    }
  }
  return nullptr;
}

TEST(PcisimBoardImport, ThisMachinesBoardHasItsFunctionsAndBoots) {
  const std::filesystem::path sysfs = "/sys/bus/pci/devices";
  std::error_code error;
  // The error_code overloads keep a missing directory from throwing, and is_empty is asked only
  // once the directory is known to exist. A machine without PCI functions, such as some
  // containers, skips the test instead of failing it.
  if (!std::filesystem::is_directory(sysfs, error) || std::filesystem::is_empty(sysfs, error)) {
    GTEST_SKIP() << sysfs << " is missing or empty on this machine: no PCI functions to import";
  }
  auto run = Pcisim("board --from-sysfs");
  // The streamed message is evaluated only when the assertion fails, so the second run of pcisim
  // happens only then.
  ASSERT_EQ(run.exitCode, 0) << ErrorOf("board --from-sysfs");
  const auto board = Json::parse(run.out);
  ASSERT_FALSE(board["pci"].empty());
  // Every function on the board carries the IDs the kernel shows for it.
  for (const auto& f : board["pci"]) {
    // Base 16 makes stoul accept the "0x" prefix of the board's strings.
    auto number = [&](const char* key) { return std::stoul(f[key].get<std::string>(), nullptr, 16); };
    char entry[32];
    // Rebuilds the sysfs entry name: bus 0x00, device 0x03 and function 0x0 give "0000:00:03.0".
    std::snprintf(entry, sizeof entry, "0000:%02lx:%02lx.%lx", number("bus"), number("device"), number("function"));
    std::ifstream vendorFile(sysfs / entry / "vendor");
    std::string vendor;
    vendorFile >> vendor;
    // Comparing numbers ignores the case of the hex digits. If the entry did not exist, `vendor`
    // would stay empty and stoul would throw, which also fails the test.
    EXPECT_EQ(std::stoul(vendor, nullptr, 16), number("vendor_id")) << entry;
  }
  EXPECT_EQ(Pcisim("boot --board " + TempFile("pcisim-this-machine.json", run.out)).exitCode, 0);
}

TEST(PcisimBoardImport, ACheckedInLspciDumpGivesItsFunctionsAndBoots) {
  auto run = Pcisim("board --from-lspci " + kDump);
  ASSERT_EQ(run.exitCode, 0) << ErrorOf("board --from-lspci " + kDump);
  const auto board = Json::parse(run.out);
  EXPECT_EQ(board["name"], "machine-lspci-xxxx-vm");
  EXPECT_NE(board["comment"].get<std::string>().find("From the default board"), std::string::npos);
  EXPECT_EQ(board["pci"].size(), 6u);
  const Json* nic = FunctionAt(board, "0x00", "0x03", "0x0");
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ((*nic)["name"], "Ethernet controller: Red Hat, Inc. Virtio 1.0 network device (rev 01)");
  EXPECT_EQ((*nic)["vendor_id"], "0x1AF4");
  EXPECT_EQ((*nic)["device_id"], "0x1041");
  EXPECT_EQ((*nic)["class"], "0x020000");
  // The "power_on" keys are offsets in configuration space: 0x2E is byte 14, counted from 0, of
  // the dump line that starts at 0x20.
  EXPECT_EQ((*nic)["power_on"]["0x2E"], "0x41");  // subsystem ID low byte, line "20:" of 00:03.0
  EXPECT_EQ((*nic)["power_on"]["0x34"], "0x40");  // capability pointer
  // The functions come from the dump, but the MMIO part has to equal that of the default board.
  EXPECT_EQ(board["mmio"], Json::parse(Pcisim("board").out)["mmio"]);

  auto boot = Pcisim("boot --json --board " + TempFile("pcisim-lspci-board.json", run.out));
  EXPECT_EQ(boot.exitCode, 0) << boot.out;
  auto report = Json::parse(boot.out);
  EXPECT_TRUE(report["s3_resume"]["error"].is_null()) << report["s3_resume"].dump();
}

TEST(PcisimBoardImport, InputThatCannotBeReadExitsTwoWithOneLineAndNoBoard) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string fragment;  // empty: the command line parser's own message
  };
  const Case cases[] = {
      {"missing dump", "board --from-lspci /nonexistent/lspci.txt", "cannot read lspci dump '/nonexistent/lspci.txt'"},
      {"malformed dump",
       "board --from-lspci " + TempFile("pcisim-bad-lspci.txt", "00:00.0 Host bridge\n00: 86 80 zz\n"),
       "pcisim-bad-lspci.txt line 2: byte 2 is not two hex digits"},
      {"missing directory", "board --from-sysfs /nonexistent/devices", "cannot read directory '/nonexistent/devices'"},
      {"directory that is not sysfs", "board --from-sysfs " + std::string(PCISIM_SOURCE_DIR) + "/tests/data",
       "not a PCI function entry DDDD:BB:DD.F"},
      {"both sources", "board --from-sysfs --from-lspci " + kDump, ""},
      {"lspci without a file", "board --from-lspci", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Pcisim(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    // Nothing may reach standard output, or a caller redirecting it to a file would be left with
    // part of a board.
    EXPECT_EQ(run.out, "");
    if (!c.fragment.empty()) {
      // Runs the same command a second time, now to collect its standard error.
      const std::string error = ErrorOf(c.arguments);
      EXPECT_EQ(error.rfind("pcisim: ", 0), 0u) << error;
      // The first newline has to be the last character, which means one terminated line. On empty
      // text both sides would be npos, so the prefix check before it is what catches a silent
      // failure.
      EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
      EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    }
  }
}

}  // namespace
