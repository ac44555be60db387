// pcisim: boot the PlatformPciDxe image on a simulated platform and show what it did.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "sim/board/BoardJson.h"
#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

constexpr int kBadUsage = 2;

int Boot(const std::string& boardFile, const std::string& imagePath, const std::string& until, bool json) {
  sim::BootOptions options;
  if (!boardFile.empty()) {
    try {
      options.board = sim::LoadBoardFile(boardFile);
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
  auto report = session.Report();
  if (json) {
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << sim::RenderTextReport(report);
  }
  if (report.contains("load_error")) {
    std::cerr << "pcisim: " << report["load_error"].get<std::string>() << "\n";
  }
  return static_cast<int>(session.Outcome());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pcisim: the PlatformPciDxe driver on a simulated UEFI platform"};
  app.require_subcommand(1);

  std::string boardFile;
  std::string imagePath;
  std::string until;
  bool json = false;
  auto* boot = app.add_subcommand("boot", "load the driver, run the platform's boot and report what happened");
  boot->add_option("--board", boardFile, "board file (JSON) overriding the built-in default board");
  boot->add_option("--image", imagePath, "driver image to load (default: the host build)");
  boot->add_option("--until", until, "stop after this phase");
  boot->add_flag("--json", json, "print the report as JSON");

  auto* board = app.add_subcommand("board", "print the built-in default board as a board file to start from");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kBadUsage;
  }

  if (boot->parsed()) {
    return Boot(boardFile, imagePath, until, json);
  }
  if (board->parsed()) {
    std::cout << sim::BoardToJson(sim::DefaultBoard()).dump(2) << "\n";
    return 0;
  }
  return kBadUsage;
}
