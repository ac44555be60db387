/*
 * Checks inputs that subcommands share; each function returns nothing when all is well and the
 * message to print otherwise.
 */
#include "CommandInputs.h"

#include <fmt/format.h>

#include "sim/base/InputFile.h"
#include "sim/board/BoardJson.h"

namespace pcisim {

std::optional<std::string> EmptyOptionValue(const CLI::App& command, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto* option = command.get_option(name);
    // An option that was not given passes; only one that was given and is empty is refused.
    if (option->count() > 0 && option->as<std::string>().empty()) {
      return fmt::format("{} was given an empty value", name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> LoadNamedBoard(const std::string& path, sim::Board& board) {
  // No path is not an error: `board` keeps what the caller put there.
  if (path.empty()) {
    return std::nullopt;
  }
  try {
    board = sim::LoadBoardFile(path);
  } catch (const sim::BoardError& error) {
    return error.what();
  }
  return std::nullopt;
}

std::optional<std::string> CheckImageFile(const std::string& path) {
  if (auto checked = sim::ReadInputFile(path, "driver image", kImageMaxBytes); !checked.Ok()) {
    return checked.error;
  }
  return std::nullopt;
}

}  // namespace pcisim
