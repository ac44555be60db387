#include "sim/board/BoardJson.h"

#include <filesystem>
#include <system_error>

#include "sim/base/InputFile.h"
#include "sim/board/BoardSchema.h"
#include "sim/board/JsonReader.h"

namespace sim {
namespace {

// Where relative ROM paths of text that is not a file are taken from: the working directory,
// or the paths as given when it cannot be known.
std::filesystem::path WorkingDirectory() {
  std::error_code error;
  auto directory = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : directory;
}

Board LoadText(std::string_view text, const std::string& source, std::filesystem::path baseDirectory) {
  JsonReader r(source, std::move(baseDirectory));
  Json file = r.Parse(text);
  Board board = DefaultBoard();
  // A file without a name is known by its own name.
  board.name = std::filesystem::path(source).stem().string();
  ReadBoardFields(r, file, board);
  return board;
}

}  // namespace

Board ApplyBoardJson(Board board, const nlohmann::json& overrides, const std::string& source) {
  JsonReader r(source, WorkingDirectory());
  ReadBoardFields(r, overrides, board);
  return board;
}

Board LoadBoardText(std::string_view text, const std::string& source) {
  return LoadText(text, source, WorkingDirectory());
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
