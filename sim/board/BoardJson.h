// Board files: JSON that overrides the default board (docs/board-format.md), and the way back.
// The schema lives in BoardSchema.cpp, the reading layer in JsonReader.h.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "sim/board/Board.h"
#include "sim/board/BoardError.h"

namespace sim {

// The default board with the changes of the board file at `path` applied. The file must be a
// regular file of at most kBoardFileMaxBytes; an empty path is refused. Throws BoardError.
Board LoadBoardFile(const std::string& path);
// The same for text already in memory; `source` stands for the file name in messages.
Board LoadBoardText(std::string_view text, const std::string& source);
// The same with the refusal returned, not thrown: text refused for its grammar (most text a
// fuzzer makes) then costs no unwinding. Any other exception still escapes.
std::variant<Board, BoardError> TryLoadBoardText(std::string_view text, const std::string& source);
// `overrides` applied to `base`. Throws BoardError. (No duplicate keys can be seen here: the
// object holds each key once.)
Board ApplyBoardJson(Board base, const nlohmann::json& overrides, const std::string& source);

// A complete board file for `board`: loading it gives `board` back, whatever the default is.
nlohmann::ordered_json BoardToJson(const Board& board);

}  // namespace sim
