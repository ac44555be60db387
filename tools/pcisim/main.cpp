// pcisim: boot the PlatformPciDxe image on a simulated platform and show what it did.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/base/AddressSanitizer.h"
#include "sim/base/InputFile.h"
#include "sim/base/PrintableText.h"
#include "sim/board/BoardJson.h"
#include "sim/report/TextReport.h"
#include "sim/report/html/HtmlReport.h"
#include "sim/s3/BootScriptDecoder.h"
#include "sim/s3/BootScriptReport.h"
#include "sim/scenario/BootSession.h"
#include "AttackCommand.h"
#include "BoardImportCommand.h"
#include "CommandInputs.h"
#include "FvCommand.h"

namespace {

using pcisim::kBadUsage;
constexpr const char* kVersion = "pcisim 0.1.0";

// Every subcommand, in the order the help lists them.
constexpr std::string_view kSubcommands[] = {"boot", "decode-script", "board", "fv", "rom", "attack", "help"};

// Size limit of the script dumps this tool reads itself (the board file's is the loader's).
constexpr std::uint64_t kScriptDumpMaxBytes = 512ull << 20;

// Under AddressSanitizer the usual exit runs its leak check.
constexpr bool kCheckedAtExit = sim::kAddressSanitizer;

// Every page the process touches for the first time costs a fault: big buffers (an image file
// read whole, its in-memory copy) come from the heap and reuse its pages instead of being mapped
// and unmapped each time, and freed memory stays with the process, which is short-lived.
void KeepHeapPages() {
  static_cast<void>(mallopt(M_MMAP_THRESHOLD, 32 << 20));
  static_cast<void>(mallopt(M_TRIM_THRESHOLD, 1 << 30));
}

// Ends the process once all it shows is written and its files are closed: what is still alive
// (the platform's memory, the loaded images, the report) the kernel drops at once, quicker than
// taking it apart piece by piece. Under AddressSanitizer the usual exit runs its leak check.
int EndProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  if (!kCheckedAtExit) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

// One line on standard error; control characters of user strings are shown as escapes.
void Complain(const std::string& message) { std::cerr << "pcisim: " << sim::Printable(message) << "\n"; }

struct BootArguments {
  std::string boardFile, imagePath, until, htmlFile;
  bool json = false;
};

int Boot(const BootArguments& args, const CLI::App& command, sim::BootOptions options) {
  // An option given with an empty value names no file: refuse it rather than fall back.
  if (auto error = pcisim::EmptyOptionValue(command, {"--board", "--image", "--html", "--until"})) {
    Complain(*error);
    return kBadUsage;
  }
  if (auto error = pcisim::LoadNamedBoard(args.boardFile, options.board)) {
    Complain(*error);
    return kBadUsage;
  }
  if (!args.imagePath.empty() && options.board.dispatch) {
    Complain("the board dispatches its driver files (\"dispatch\": true): the PlatformPciDxe file in its volumes "
             "is the image, and --image is not used with it");
    return kBadUsage;
  }
  if (!args.imagePath.empty()) {
    if (auto error = pcisim::CheckImageFile(args.imagePath)) {
      Complain(*error);
      return kBadUsage;
    }
    options.imagePath = args.imagePath;
  }
  if (!args.until.empty()) {
    if (!sim::PhaseNamed(args.until)) {
      Complain(fmt::format("unknown phase '{}' for --until; phases: {}", args.until,
                           fmt::join(sim::BootSession::PhaseNames(), ", ")));
      return kBadUsage;
    }
    options.untilPhase = args.until;
  }
  sim::BootSession session(std::move(options));
  session.Run();
  // The text report shows how many events there were, not the events: they are only counted.
  const bool full = args.json || !args.htmlFile.empty();
  sim::BootReport report = session.TypedReport(full ? sim::ReportDetail::Full : sim::ReportDetail::Text);
  if (args.json) {
    // Text the image printed is not always UTF-8: bad bytes become U+FFFD, not an abort.
    std::cout << nlohmann::json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << sim::RenderTextReport(report);
  }
  if (auto error = args.htmlFile.empty() ? std::nullopt
                                         : sim::html::WriteHtmlReport(args.htmlFile, nlohmann::json(report))) {
    Complain(*error);
    return kBadUsage;
  }
  if (report.loadError) {
    Complain(*report.loadError);
  }
  if (report.scenarioRefusal) {
    Complain(*report.scenarioRefusal);
  }
  // Ended here, with the session alive: its teardown shows nothing.
  return EndProcess(static_cast<int>(session.Outcome()));
}

// Decodes a raw dump of a script table with the resume executor's own checks: exit 0 for a
// valid table, 1 for a table the executor would refuse (the reason on standard error), 2
// when the file cannot be read.
int DecodeScript(const std::string& file, bool json) {
  sim::InputFile input = sim::ReadInputFile(file, "script table dump", kScriptDumpMaxBytes);
  if (!input.Ok()) {
    Complain(input.error);
    return kBadUsage;
  }
  const std::vector<std::uint8_t>& bytes = input.bytes;
  sim::DecodedBootScript script;
  if (json) {
    script = sim::WriteDecodedScriptJson(std::cout, bytes);
  } else {
    if (const auto header = sim::PeekBootScriptHeader(bytes); header.headerRead) {
      std::cout << fmt::format("{}: {} bytes, version {}, script length {}\n", sim::Printable(file), bytes.size(),
                               header.version, header.scriptLength);
    }
    script = sim::DecodeBootScript(bytes, [](const sim::BootScriptEntry& entry) {
      std::cout << fmt::format("  +{:<5} op 0x{:02X} len {:3} width {} ({}) count {} address 0x{:X} data {}\n",
                               entry.offset, entry.opcode, entry.length, entry.width,
                               sim::BootScriptWidthName(entry.width), entry.count, entry.address,
                               sim::BootScriptDataText(entry));
    });
    if (!script.error) {
      std::cout << "terminator at +" << script.scriptLength - 3 << "\n";
    }
  }
  std::cout.flush();
  if (script.error) {
    Complain(fmt::format("{}: not a valid script table: {}", file, script.error->message));
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"pcisim: the PlatformPciDxe driver on a simulated UEFI platform"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);
  app.footer("Run 'pcisim SUBCOMMAND --help' (or 'pcisim help SUBCOMMAND') for a subcommand's options.");

  // Describing a subcommand to the parser costs start-up time: only the one named first is
  // described, unless the first word asks for help or names none (then all are).
  const std::string_view first = argc > 1 ? argv[1] : "";
  const bool describeAll = first == "help" || std::find(std::begin(kSubcommands), std::end(kSubcommands), first) ==
                                                  std::end(kSubcommands);
  auto wanted = [&](std::string_view name) { return describeAll || first == name; };
  auto chosen = [](const CLI::App* sub) { return sub != nullptr && sub->parsed(); };

  BootArguments bootArgs;
  sim::BootOptions scenario;
  CLI::App* boot = nullptr;
  if (wanted("boot")) {
    boot = app.add_subcommand("boot", "load the driver, run the platform's boot and report what happened");
    boot->add_option("--board", bootArgs.boardFile, "board file (JSON) overriding the built-in default board");
    boot->add_option("--image", bootArgs.imagePath,
                     "driver image to load: the host build (ELF), the PE32+ .efi or its driver file .ffs")
        ->default_str(PCISIM_DEFAULT_HOST_IMAGE);
    boot->add_option("--until", bootArgs.until,
                     fmt::format("stop after this phase, one of: {}", fmt::join(sim::BootSession::PhaseNames(), ", ")));
    boot->add_flag("--json", bootArgs.json, "print the report as JSON (docs/report-format.md)");
    boot->add_option("--html", bootArgs.htmlFile, "also write the report as a self-contained HTML page to this file");
    boot->add_flag("--os-overwrites-script", scenario.osOverwritesScriptTable,
                   "the operating system overwrites the script table in reserved memory while it runs");
    boot->add_flag("--record-after-resume", scenario.recordAfterResume,
                   "after S3 resume, SMM code records one more configuration write");
    boot->footer(
        "Exit codes: 0 the boot ran to its end (or as far as --until asked), 1 the driver reported an error or the "
        "platform recorded a fault, 2 bad usage or input, 3 the boot halted on a checkpoint.");
  }

  std::string scriptFile;
  bool scriptJson = false;
  CLI::App* decode = nullptr;
  if (wanted("decode-script")) {
    decode = app.add_subcommand("decode-script", "decode a raw dump of an S3 boot script table");
    decode->add_option("FILE", scriptFile, "the table dump")->required();
    decode->add_flag("--json", scriptJson, "print the entries as JSON");
    decode->footer("Exit codes: 0 a valid table, 1 a table the resume executor refuses, 2 the file cannot be read.");
  }

  pcisim::BoardImportOptions boardImport;
  std::string shownBoardFile;
  CLI::App* board = nullptr;
  if (wanted("board")) {
    board = app.add_subcommand("board", "print the built-in default board as a board file to start from");
    pcisim::AddBoardImportOptions(*board, boardImport);
    board->add_option("--board", shownBoardFile, "print this board file as pcisim reads it, every default filled in")
        ->excludes("--from-sysfs")
        ->excludes("--from-lspci");
  }

  std::optional<pcisim::Inspectors> inspectors;
  if (wanted("fv") || wanted("rom")) inspectors.emplace(app);
  std::optional<pcisim::AttackCommand> attack;
  if (wanted("attack")) attack.emplace(app);

  std::string helpTopic;
  CLI::App* help = nullptr;
  if (wanted("help")) {
    help = app.add_subcommand("help", "show this help, or a subcommand's");
    help->add_option("SUBCOMMAND", helpTopic, "the subcommand to explain");
  }

  // CLI11 takes an unknown word for a stray argument; say what it is.
  if (argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> names;
    for (const auto* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    if (std::find(names.begin(), names.end(), argv[1]) == names.end()) {
      Complain(fmt::format("unknown subcommand '{}'; subcommands: {}", argv[1], fmt::join(names, ", ")));
      return kBadUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kBadUsage;
  }

  if (chosen(help)) {
    // app.help() would describe the help subcommand itself, the one that was parsed.
    auto formatter = app.get_formatter();
    if (helpTopic.empty()) {
      std::cout << formatter->make_help(&app, "pcisim", CLI::AppFormatMode::Normal);
      return 0;
    }
    try {
      std::cout << formatter->make_help(app.get_subcommand(helpTopic), "pcisim " + helpTopic,
                                        CLI::AppFormatMode::Normal);
    } catch (const CLI::OptionNotFound&) {
      Complain(fmt::format("no subcommand '{}' to explain", helpTopic));
      return kBadUsage;
    }
    return 0;
  }
  if (auto code = inspectors ? inspectors->Run() : std::nullopt) return *code;
  if (auto code = attack ? attack->Run() : std::nullopt) return *code;
  if (chosen(boot)) {
    return Boot(bootArgs, *boot, std::move(scenario));
  }
  if (chosen(decode)) {
    return DecodeScript(scriptFile, scriptJson);
  }
  if (chosen(board)) {
    if (boardImport.Requested()) return pcisim::RunBoardImport(boardImport);
    if (auto error = pcisim::EmptyOptionValue(*board, {"--board"})) {
      Complain(*error);
      return kBadUsage;
    }
    sim::Board shown = sim::DefaultBoard();
    if (auto error = pcisim::LoadNamedBoard(shownBoardFile, shown)) {
      Complain(*error);
      return kBadUsage;
    }
    std::cout << sim::BoardToJson(shown).dump(2) << "\n";
    return 0;
  }
  return kBadUsage;
}

int main(int argc, char** argv) {
  KeepHeapPages();
  return EndProcess(Main(argc, argv));
}
