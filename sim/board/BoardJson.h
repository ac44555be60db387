// Board files: JSON that overrides the default board (docs/board-format.md), and the way back.
#pragma once
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/Board.h"

namespace sim {

// A board file that cannot be used. The message names the file, the field as a JSON pointer
// ("/pci/3/vendor_id") and the reason.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default board with the file's changes applied. Throws BoardError.
Board LoadBoardFile(const std::string& path);
// The same for text already in memory; `source` stands for the file name in messages.
Board LoadBoardText(const std::string& text, const std::string& source);
// `overrides` applied to `base`. Throws BoardError.
Board ApplyBoardJson(Board base, const nlohmann::ordered_json& overrides, const std::string& source);

// A complete board file for `board`: loading it gives `board` back, whatever the default is.
nlohmann::ordered_json BoardToJson(const Board& board);

}  // namespace sim
