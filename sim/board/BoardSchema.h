// The board file's schema: one field table per structure (BoardSchema.cpp), read onto a board
// and written back from one.
#pragma once
#include <string_view>
#include <vector>

#include "sim/board/Board.h"
#include "sim/board/FieldTable.h"

namespace sim {

// Applies the top-level object `file` onto `board`. Throws BoardError.
void ReadBoardFields(const JsonReader& r, const Json& file, Board& board);
// A complete board file for `board`.
OrderedJson WriteBoardFields(const Board& board);

// The keys of each structure, as docs/board-format.md lists them after "<!-- keys: NAME -->".
struct KeyTable {
  std::string_view name;
  std::vector<KeyInfo> keys;
};
std::vector<KeyTable> BoardKeyTables();

}  // namespace sim
