// pcisim: boot the PlatformPciDxe image on a simulated platform and show what it did.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "sim/board/BoardJson.h"
#include "sim/report/TextReport.h"
#include "sim/report/html/HtmlReport.h"
#include "sim/s3/BootScriptDecoder.h"
#include "sim/s3/BootScriptReport.h"
#include "sim/scenario/BootSession.h"
#include "BoardImportCommand.h"
#include "FvCommand.h"

namespace {

constexpr int kBadUsage = 2;

int Boot(const std::optional<std::string>& boardFile, const std::string& imagePath, const std::string& until, bool json,
         sim::BootOptions options, const std::string& htmlFile) {
  if (boardFile) {  // an empty path is refused by the loader, not taken for the default board
    try {
      options.board = sim::LoadBoardFile(*boardFile);
    } catch (const sim::BoardError& error) {
      std::cerr << "pcisim: " << error.what() << "\n";
      return kBadUsage;
    }
  }
  if (!imagePath.empty()) {
    options.imagePath = imagePath;
  }
  if (!until.empty()) {
    const auto& names = sim::BootSession::PhaseNames();
    if (std::find(names.begin(), names.end(), until) == names.end()) {
      std::cerr << fmt::format("pcisim: unknown phase '{}' for --until; phases: {}\n", until,
                               fmt::join(names, ", "));
      return kBadUsage;
    }
    options.untilPhase = until;
  }
  sim::BootSession session(options);
  session.Run();
  sim::BootReport report = session.TypedReport();
  if (json) {
    // Text the image printed is not always UTF-8: bad bytes become U+FFFD, not an abort.
    std::cout << nlohmann::json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << sim::RenderTextReport(report);
  }
  if (auto error = htmlFile.empty() ? std::nullopt : sim::html::WriteHtmlReport(htmlFile, nlohmann::json(report))) {
    std::cerr << "pcisim: " << *error << "\n";
    return kBadUsage;
  }
  if (report.loadError) {
    std::cerr << "pcisim: " << *report.loadError << "\n";
  }
  if (report.scenarioRefusal) {
    std::cerr << "pcisim: " << *report.scenarioRefusal << "\n";
  }
  return static_cast<int>(session.Outcome());
}

// Decodes a raw dump of a script table with the resume executor's own checks.
int DecodeScript(const std::string& file, bool json) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "pcisim: cannot read " << file << "\n";
    return kBadUsage;
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto script = sim::DecodeBootScript(bytes);
  if (json) {
    nlohmann::json out;
    out["script_length"] = script.scriptLength;
    out["version"] = script.version;
    out["terminated"] = script.terminated;
    out["entries"] = nlohmann::json::array();
    for (const auto& entry : script.entries) {
      out["entries"].push_back(sim::BootScriptEntryJson(entry));
    }
    out["error"] = script.error ? nlohmann::json(script.error->message) : nlohmann::json(nullptr);
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << fmt::format("{}: {} bytes, version {}, script length {}\n", file, bytes.size(), script.version,
                             script.scriptLength);
    for (const auto& entry : script.entries) {
      std::cout << fmt::format("  +{:<5} op 0x{:02X} len {:3} width {} ({}) address 0x{:X} data {}\n", entry.offset,
                               entry.opcode, entry.length, entry.width, sim::BootScriptWidthName(entry.width),
                               entry.address, sim::BootScriptDataText(entry));
    }
    if (script.error) {
      std::cout << "error: " << script.error->message << "\n";
    } else {
      std::cout << "terminator at +" << script.scriptLength - 3 << "\n";
    }
  }
  return script.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pcisim: the PlatformPciDxe driver on a simulated UEFI platform"};
  app.require_subcommand(1);

  std::optional<std::string> boardFile;
  std::string imagePath;
  std::string until;
  bool json = false;
  auto* boot = app.add_subcommand("boot", "load the driver, run the platform's boot and report what happened");
  boot->add_option("--board", boardFile, "board file (JSON) overriding the built-in default board");
  boot->add_option("--image", imagePath, "driver image to load (default: the host build)");
  boot->add_option("--until", until, "stop after this phase");
  boot->add_flag("--json", json, "print the report as JSON");
  std::string htmlFile;
  boot->add_option("--html", htmlFile, "also write the report as a self-contained HTML page to this file");
  sim::BootOptions scenario;
  boot->add_flag("--os-overwrites-script", scenario.osOverwritesScriptTable,
                 "the operating system overwrites the script table in reserved memory while it runs");
  boot->add_flag("--record-after-resume", scenario.recordAfterResume,
                 "after S3 resume, SMM code records one more configuration write");

  std::string scriptFile;
  bool scriptJson = false;
  auto* decode = app.add_subcommand("decode-script", "decode a raw dump of an S3 boot script table");
  decode->add_option("FILE", scriptFile, "the table dump")->required();
  decode->add_flag("--json", scriptJson, "print the entries as JSON");

  auto* board = app.add_subcommand("board", "print the built-in default board as a board file to start from");
  pcisim::BoardImportOptions boardImport;
  pcisim::AddBoardImportOptions(*board, boardImport);

  pcisim::Inspectors inspectors(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kBadUsage;
  }

  if (auto code = inspectors.Run()) return *code;
  if (boot->parsed()) {
    return Boot(boardFile, imagePath, until, json, scenario, htmlFile);
  }
  if (decode->parsed()) {
    return DecodeScript(scriptFile, scriptJson);
  }
  if (board->parsed()) {
    if (boardImport.Requested()) return pcisim::RunBoardImport(boardImport);
    std::cout << sim::BoardToJson(sim::DefaultBoard()).dump(2) << "\n";
    return 0;
  }
  return kBadUsage;
}
