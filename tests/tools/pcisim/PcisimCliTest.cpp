// pcisim as users run it: exit codes and the JSON report's keys.
#include <gtest/gtest.h>

#include "support/PcisimTool.h"
#include "sim/dispatch/PlatformDriverFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using test::Pcisim;

// A directory of this run alone (two concurrent runs must not share files).
std::filesystem::path UniqueTempDirectory(const char* stem) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and `pattern`
  // then holds the real name. On failure the caller gets an empty path.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// exitCode stays -1 when the command could not be started or did not exit normally, so it matches
// no expected code.
struct ErrorRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs pcisim with standard error kept too.
ErrorRun PcisimWithErrors(const std::string& arguments) {
  // popen carries a single stream, here standard output, so standard error goes through a file in
  // a directory made for this one run.
  const auto dir = UniqueTempDirectory("pcisim-stderr");
  const auto errFile = dir / "stderr";
  ErrorRun result;
  // Standard input is /dev/null because a popen child would otherwise inherit the test's own input
  // and could wait on it.
  const std::string command =
      std::string(PCISIM_PCISIM_TOOL) + " " + arguments + " 2>" + errFile.string() + " </dev/null";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code: on Linux an exit with 2 arrives as 0x0200,
    // and WEXITSTATUS turns it back into 2.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Read only after pclose has waited for the command, so the file is complete; the directory can
  // go once its text is copied.
  std::ifstream in(errFile);
  result.err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(dir);
  return result;
}

// Binary mode and the string's own length keep zero bytes and control characters as given, which
// the truncated table below needs.
std::string TempFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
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
  for (const char* key : {"policy", "rom_requests", "config_writes"}) {
    EXPECT_TRUE(report["pci"].contains(key)) << key;
  }
  EXPECT_EQ(report["entry_status"], "0x0");
  EXPECT_EQ(report["pci"]["policy"], "0x4");
}

// Every hostile input ends with its exit code and a one-line reason on standard error.
TEST(PcisimCli, HostileInputsAreRefusedWithTheirCause) {
  const auto dir = UniqueTempDirectory("pcisim-hostile");
  // Nothing ever writes to this FIFO, so a pcisim that opened it for a plain blocking read would
  // hang here. The expected answer is a refusal that names the file type.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The explicit length 3 is needed because the second byte is zero and would end a C string after
  // one. Three bytes are fewer than the 13 of the table header.
  const std::string shortTable = TempFile(dir / "short.bin", std::string("\xAA\x00\x0D", 3));
  // A driver file that holds no PE32 section, so `--image` recognises the file but finds nothing
  // to run in it.
  const auto imageless = sim::dispatch::BuildPlatformPcdDriverFile();
  const std::string noImage = TempFile(dir / "noimage.ffs", std::string(imageless.begin(), imageless.end()));
  struct Case {
    std::string arguments;
    int exitCode;
    std::string error;  // a fragment of the one line on standard error
  };
  // Exit 2 stands for a bad command line or an input that cannot be used; the two exit 1 cases are
  // a table that was read but is too short. The '' is for the shell, which passes an empty
  // argument. x.efi is never created, yet the expected reason is the clash with "dispatch", not a
  // missing file.
  const Case cases[] = {
      {"boot --board " + TempFile(dir / "bad.json", "{ \"pci\": 7 }"), 2, "/pci"},
      {"boot --board " + TempFile(dir / "nojson.json", "{ pci"), 2, "not valid JSON"},
      {"boot --board /nonexistent/board.json", 2, "cannot be opened: No such file or directory"},
      {"boot --board ''", 2, "--board was given an empty value"},
      {"boot --board " + dir.string(), 2, "is a directory"},
      {"boot --board " + fifo, 2, "is not a regular file (it is a FIFO)"},
      {"boot --board /dev/zero", 2, "is not a regular file (it is a character device)"},
      {"boot --image " + TempFile(dir / "hello.so", "hello"), 2, "neither a PE32+ image"},
      {"boot --image " + fifo, 2, "is not a regular file (it is a FIFO)"},
      {"boot --image /dev/zero", 2, "(it is a character device)"},
      {"boot --image " + dir.string(), 2, "is a directory"},
      {"boot --image " + noImage, 2, "without a PE32 section"},
      {"boot --image x.efi --board " + TempFile(dir / "dispatching.json", "{ \"dispatch\": true }"), 2,
       "--image is not used with it"},
      {"boot --until teatime", 2, "unknown phase 'teatime'"},
      {"decode-script " + dir.string(), 2, "is a directory"},
      {"decode-script " + fifo, 2, "is not a regular file (it is a FIFO)"},
      {"decode-script /dev/zero", 2, "(it is a character device)"},
      {"decode-script /nonexistent/table.bin", 2, "cannot be opened: No such file or directory"},
      {"decode-script " + shortTable, 1, "fewer than its 13-byte header"},
      {"decode-script --json " + shortTable, 1, "fewer than its 13-byte header"},
      {"fly", 2, "unknown subcommand 'fly'"},
      {"help fly", 2, "no subcommand 'fly'"},
  };
  for (const auto& c : cases) {
    auto run = PcisimWithErrors(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.arguments << "\n" << run.err;
    // Exactly one newline means one terminated line, so neither silence nor a usage text after the
    // reason passes.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.arguments << "\n" << run.err;
  }
  // A truncated table is not shown as a header of zeros.
  EXPECT_EQ(PcisimWithErrors("decode-script " + shortTable).out, "");
  std::filesystem::remove_all(dir);
}

TEST(PcisimCli, HelpAndVersionListWhatExists) {
  struct Case {
    std::string arguments;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"--help", {"boot", "decode-script", "board", "fv", "rom", "help"}},
      {"help", {"boot", "decode-script", "board", "fv", "rom"}},
      {"help boot", {"--board", "--image", "--until", "driver-entry", "record-after-resume", "--json", "Exit codes"}},
      {"boot --help", {"--board", "--until", "s3-resume", "--os-overwrites-script"}},
      {"decode-script --help", {"FILE", "--json", "Exit codes"}},
      {"board --help", {"Usage"}},
      {"--version", {"pcisim "}},
  };
  for (const auto& c : cases) {
    auto run = PcisimWithErrors(c.arguments);
    EXPECT_EQ(run.exitCode, 0) << c.arguments;
    for (const auto& word : c.mentions) {
      // Searches standard output, so help that the user asked for must not go to standard error.
      EXPECT_NE(run.out.find(word), std::string::npos) << c.arguments << " should mention " << word << "\n" << run.out;
    }
  }
}

// No status anywhere in the report is a bare number: every value named like one is a hex
// string, with its name beside it.
TEST(PcisimCli, EveryStatusAndAddressInTheJsonIsAHexString) {
  auto run = Pcisim("boot --json");
  ASSERT_EQ(run.exitCode, 0);
  auto report = nlohmann::json::parse(run.out);
  // Counts the checked values. Without it the test would pass on a report in which the walk met no
  // such key.
  std::size_t statuses = 0;
  // A std::function because the lambda calls itself by name, which a lambda held in an `auto`
  // variable cannot do. `where` grows into a path such as "/protocols/0/handle" for the failure
  // messages.
  std::function<void(const nlohmann::json&, const std::string&)> walk = [&](const nlohmann::json& j,
                                                                           const std::string& where) {
    if (j.is_array()) {
      for (std::size_t i = 0; i < j.size(); ++i) walk(j[i], where + "/" + std::to_string(i));
      return;
    }
    // Strings, numbers, booleans and null end the recursion.
    if (!j.is_object()) return;
    for (const auto& [key, value] : j.items()) {
      const std::string at = where + "/" + key;
      const bool hexKey = key == "status" || key == "entry_status" || key == "address" || key == "table_address" ||
                          key == "policy" || key == "attributes" || key == "opcode" || key == "request_code" ||
                          key == "level";
      if (hexKey) {
        ++statuses;
        // ASSERT returns from the current call of the lambda only: the remaining keys of this
        // object are skipped, while the callers go on with its siblings.
        ASSERT_TRUE(value.is_string() && value.get<std::string>().rfind("0x", 0) == 0) << at << " = " << value;
        // Covers "status" and "entry_status", so the latter needs an "entry_status_name" beside it
        // in the same object.
        if (key.ends_with("status")) {
          // Must come before the lookup below: `j` is const, and indexing a const object with a
          // missing key is undefined.
          ASSERT_TRUE(j.contains(key + "_name")) << at;
          EXPECT_TRUE(j[key + "_name"].get<std::string>().starts_with("EFI_")) << at << " " << j[key + "_name"];
        }
      }
      // Also called for the values just checked; they are strings, so that call returns at once.
      walk(value, at);
    }
  };
  walk(report, "");
  EXPECT_GT(statuses, 20u);
  EXPECT_EQ(report["entry_status_name"], "EFI_SUCCESS");
  // The leading '#' marks a handle given as a number, which is what lets two reports be compared
  // as text.
  EXPECT_EQ(report["protocols"][0]["handle"].get<std::string>().front(), '#');
}

// Two runs of the same boot write the same report: handles are numbered, not host addresses.
TEST(PcisimCli, TwoRunsOfTheSameBootDiffClean) {
  // Compares the whole output byte for byte, so any value that changes between runs, such as a
  // pointer or a clock time, would show up here.
  EXPECT_EQ(Pcisim("boot --json").out, Pcisim("boot --json").out);
  EXPECT_EQ(Pcisim("boot").out, Pcisim("boot").out);
}

TEST(PcisimCli, BoardPrintsABoardFileThatBootsLikeTheDefault) {
  auto board = Pcisim("board");
  ASSERT_EQ(board.exitCode, 0);
  const auto dir = UniqueTempDirectory("pcisim-board");
  // The file receives the exact text pcisim printed, so this also checks that `board` output is
  // accepted as `--board` input.
  auto path = TempFile(dir / "default-board.json", board.out);
  auto fromFile = Pcisim("boot --json --board " + path);
  ASSERT_EQ(fromFile.exitCode, 0);
  auto a = nlohmann::json::parse(fromFile.out);
  auto b = nlohmann::json::parse(Pcisim("boot --json").out);
  EXPECT_EQ(a["subsystem_ids"], b["subsystem_ids"]);
  EXPECT_EQ(a["pci"]["config_writes"], b["pci"]["config_writes"]);
  std::filesystem::remove_all(dir);
}

// A partial board file comes back whole: what was given, and every default pcisim fills in, so
// printing it again changes nothing.
TEST(PcisimCli, BoardShowsABoardFileWithItsDefaultsFilledIn) {
  const auto dir = UniqueTempDirectory("pcisim-board");
  // Gives three keys only. "pci" is left out on purpose, so that its value in the output has to
  // come from the defaults.
  auto partial = TempFile(dir / "partial.json", R"({"name": "partial", "omit": ["smm_image"], "memory_size": "0x800000"})");
  auto shown = Pcisim("board --board " + partial);
  ASSERT_EQ(shown.exitCode, 0);
  auto board = nlohmann::json::parse(shown.out);
  EXPECT_EQ(board["name"], "partial");
  EXPECT_EQ(board["omit"], nlohmann::json::array({"smm_image"}));
  // With no "pci" given, the functions are those of the default board.
  EXPECT_EQ(board["pci"], nlohmann::json::parse(Pcisim("board").out)["pci"]);
  auto whole = TempFile(dir / "whole.json", shown.out);
  // Compares text, not parsed JSON: a completed board must come out identical, key order and
  // number format included.
  EXPECT_EQ(Pcisim("board --board " + whole).out, shown.out);
  EXPECT_EQ(Pcisim("board --board " + (dir / "missing.json").string()).exitCode, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
