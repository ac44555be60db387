// `pcisim board --from-sysfs [DIR]` and `pcisim board --from-lspci FILE`: a board file for the
// machine the configuration space was read from.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

namespace pcisim {

struct BoardImportOptions {
  CLI::Option* fromSysfs = nullptr;
  CLI::Option* fromLspci = nullptr;
  std::string sysfsDir;
  std::string lspciFile;
  // True when the command line asked for an import.
  bool Requested() const;
};

// Adds the two options to the `board` subcommand; `options` must outlive the parse.
void AddBoardImportOptions(CLI::App& board, BoardImportOptions& options);
// Writes the board file to standard output and the notes to standard error: exit 0, or 2 with a
// one-line error for input that cannot be imported.
int RunBoardImport(const BoardImportOptions& options);

}  // namespace pcisim
