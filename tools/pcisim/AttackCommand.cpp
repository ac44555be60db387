/*
 * Registers the `attack` subcommand and, once it was chosen, checks its inputs, builds the
 * catalogue, runs the cases and reports them. The constructor binds the options to one shared
 * argument block, which parsing fills and Run() reads, so Run() is only meaningful after the
 * parse. Results go to standard output and complaints to standard error. The text report comes
 * from the run itself, while the JSON output and the HTML page share one JSON value.
 */
#include "AttackCommand.h"

#include "CommandInputs.h"

#include <fmt/format.h>

#include <iostream>

#include "sim/attack/AttackCatalogue.h"
#include "sim/attack/AttackReport.h"
#include "sim/base/PrintableText.h"
#include "sim/report/html/AttackPage.h"

namespace pcisim {

struct AttackArguments {
  std::string boardFile, imagePath, onlyClass, htmlFile;
  bool json = false;
  bool reduced = false;
  // 0 means that --jobs was not given, since the range check admits only 1 to 64; it is handed on
  // as it is.
  unsigned jobs = 0;
};

namespace {

void Complain(const std::string& message) { std::cerr << "pcisim attack: " << sim::Printable(message) << "\n"; }

}  // namespace

// CLI11 keeps references to the bound fields until the parse, so they live in a shared heap block
// whose address stays the same if the command object is moved or copied.
AttackCommand::AttackCommand(CLI::App& app) : arguments_(std::make_shared<AttackArguments>()) {
  command_ = app.add_subcommand("attack", "run the attack catalogue: what code outside SMM can do to the boot "
                                          "script, the vault and the AMD S3 hand-off (docs/attack.md)");
  command_->add_option("--board", arguments_->boardFile, "board file (JSON) overriding the built-in default board");
  command_->add_option("--image", arguments_->imagePath, "driver image: the host build (ELF) or the PE32+ .efi")
      ->default_str(PCISIM_DEFAULT_HOST_IMAGE);
  command_->add_option("--class", arguments_->onlyClass,
                       fmt::format("run one class only: {}", fmt::join(sim::attack::kAttackClasses, ", ")));
  command_->add_flag("--json", arguments_->json, "print the summary and every case as JSON");
  command_->add_option("--html", arguments_->htmlFile,
                       "also write the summary and every case as a self-contained HTML page to this file");
  command_->add_flag("--reduced", arguments_->reduced, "a sample of each class (seconds instead of minutes)");
  command_->add_option("--jobs", arguments_->jobs, "cases run at once (default 6)")->check(CLI::Range(1, 64));
  command_->footer(
      "Exit codes: 0 every case left resume identical or was refused, 1 a case ended otherwise (or the life without "
      "an attack failed), 2 bad usage or input.");
}

std::optional<int> AttackCommand::Run() const {
  if (!command_->parsed()) return std::nullopt;
  const AttackArguments& args = *arguments_;
  // Without this check `--board ""` would look like an option that was not given and quietly use
  // the default board.
  if (auto error = EmptyOptionValue(*command_, {"--board", "--image", "--class", "--html"})) {
    Complain(*error);
    return kBadUsage;
  }
  sim::attack::AttackOptions options;
  if (auto error = LoadNamedBoard(args.boardFile, options.board)) {
    Complain(*error);
    return kBadUsage;
  }
  // With no --image, options.imagePath keeps the value AttackOptions gave it.
  if (!args.imagePath.empty()) {
    if (auto error = CheckImageFile(args.imagePath)) {
      Complain(*error);
      return kBadUsage;
    }
    options.imagePath = args.imagePath;
  }
  options.jobs = args.jobs;
  sim::attack::CatalogueOptions catalogue;
  catalogue.reduced = args.reduced;
  if (!args.onlyClass.empty()) catalogue.onlyClass = args.onlyClass;
  std::string error;
  auto cases = sim::attack::BuildCatalogue(options, catalogue, error);
  if (!error.empty()) {
    Complain(error);
    // A misspelt --class is the user's mistake and exits with 2; any other failure to build the
    // catalogue exits with 1.
    return catalogue.onlyClass && error.starts_with("unknown attack class") ? kBadUsage : 1;
  }
  sim::attack::AttackRun run = sim::attack::RunAttacks(options, cases);
  sim::attack::AttackReportHeading heading{options.board.name, options.imagePath};
  const nlohmann::json json = sim::attack::AttackJson(heading, run);
  if (args.json) {
    std::cout << json.dump(2) << "\n";
  } else {
    std::cout << sim::attack::RenderAttackText(heading, run);
  }
  // Written after the report was printed, so a page that cannot be written costs the exit code but
  // not the results.
  if (auto error = args.htmlFile.empty() ? std::nullopt : sim::html::WriteAttackPage(args.htmlFile, json)) {
    Complain(*error);
    return kBadUsage;
  }
  // The error is reported beside whatever the run produced; the exit code depends on run.Safe()
  // alone.
  if (run.error) Complain(*run.error);
  return run.Safe() ? 0 : 1;
}

}  // namespace pcisim
