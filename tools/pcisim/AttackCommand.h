// `pcisim attack`: the attack catalogue against the driver, each case in a whole life of the
// platform, summarised per class and outcome.
#pragma once
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>

namespace pcisim {

struct AttackArguments;

class AttackCommand {
 public:
  explicit AttackCommand(CLI::App& app);
  // The exit code when `attack` was the subcommand chosen: 0 every case identical or refused,
  // 1 any other outcome (or no case could run), 2 bad usage or input.
  std::optional<int> Run() const;

 private:
  CLI::App* command_ = nullptr;
  std::shared_ptr<AttackArguments> arguments_;
};

}  // namespace pcisim
