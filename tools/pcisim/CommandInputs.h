// The inputs several pcisim subcommands take alike (--board, --image, options that name a file),
// checked the same way for each.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "sim/board/Board.h"

namespace pcisim {

inline constexpr int kBadUsage = 2;
// The driver image is read by the loader; this cap is only the tool's check before it.
inline constexpr std::uint64_t kImageMaxBytes = 256ull << 20;

// Why the command cannot go on: an option of `names` was given with an empty value, which names
// no file and must not fall back to a default.
std::optional<std::string> EmptyOptionValue(const CLI::App& command, std::initializer_list<const char*> names);

// Loads the board file into `board` when `path` names one; the error otherwise.
std::optional<std::string> LoadNamedBoard(const std::string& path, sim::Board& board);

// The image path is a readable regular file within kImageMaxBytes; the error otherwise.
std::optional<std::string> CheckImageFile(const std::string& path);

}  // namespace pcisim
