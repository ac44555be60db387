#include "sim/board/BoardJson.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "sim/base/InputFile.h"
#include "sim/board/BoardSchema.h"
#include "sim/board/JsonReader.h"

namespace sim {
namespace {

// The default board with the changes of `file`, the JSON of the text `source` names.
Board BoardOf(const JsonReader& r, const Json& file, const std::string& source) {
  Board board = DefaultBoard();
  // A file without a name is known by its own name.
  board.name = std::filesystem::path(source).stem().string();
  ReadBoardFields(r, file, board);
  return board;
}

// Text that is not a file has its relative ROM paths taken from the working directory (no base
// directory given): JsonReader looks it up only for a board that names such a path.
Board LoadText(std::string_view text, const std::string& source, std::optional<std::filesystem::path> baseDirectory) {
  JsonReader r(source, std::move(baseDirectory));
  return BoardOf(r, r.Parse(text), source);
}

}  // namespace

Board ApplyBoardJson(Board board, const nlohmann::json& overrides, const std::string& source) {
  JsonReader r(source, std::nullopt);
  ReadBoardFields(r, overrides, board);
  return board;
}

Board LoadBoardText(std::string_view text, const std::string& source) {
  return LoadText(text, source, std::nullopt);
}

std::variant<Board, BoardError> TryLoadBoardText(std::string_view text, const std::string& source) {
  JsonReader r(source, std::nullopt);
  auto parsed = r.TryParse(text);
  if (auto* refused = std::get_if<BoardError>(&parsed)) return std::move(*refused);
  try {
    return BoardOf(r, std::get<Json>(parsed), source);
  } catch (const BoardError& refused) {
    return refused;
  }
}

Board LoadBoardFile(const std::string& path) {
  InputFile file = ReadInputFile(path, "board file", kBoardFileMaxBytes);
  if (!file.Ok()) throw BoardError(file.error);
  // ROM image files named in the board file are found next to it.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  std::filesystem::path directory = (error ? std::filesystem::path(path) : absolute).parent_path();
  std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  return LoadText(text, path, std::move(directory));
}

nlohmann::ordered_json BoardToJson(const Board& board) { return WriteBoardFields(board); }

}  // namespace sim
