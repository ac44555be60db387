// docs/board-format.md lists the keys the loader reads: each key table of the page (after its
// "<!-- keys: NAME -->" marker) names exactly the keys of the loader's field table NAME, with
// "yes" in the Required column for the required ones, and the Components section names the
// components of the name table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/Board.h"
#include "sim/board/BoardSchema.h"

namespace {

std::string ReadDoc() {
  std::ifstream in(std::string(PCISIM_SOURCE_DIR) + "/docs/board-format.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> BacktickedNames(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex name("`([a-z0-9_]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
  return cells;
}

// Key → "required" for the table after `marker`.
std::map<std::string, bool> DocTable(const std::string& doc, const std::string& marker) {
  std::map<std::string, bool> keys;
  auto at = doc.find(marker);
  if (at == std::string::npos) return keys;
  std::stringstream lines(doc.substr(at + marker.size()));
  std::string line;
  std::getline(lines, line);  // the rest of the marker's line
  std::getline(lines, line);
  const auto header = Cells(line);
  int requiredColumn = -1;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i].find("Required") != std::string::npos) requiredColumn = static_cast<int>(i);
  }
  std::getline(lines, line);  // |---|
  while (std::getline(lines, line) && line.starts_with("|")) {
    const auto cells = Cells(line);
    const bool required = requiredColumn >= 0 && cells.at(requiredColumn).find("yes") != std::string::npos;
    for (const auto& key : BacktickedNames(cells.at(0))) keys[key] = required;
  }
  return keys;
}

TEST(BoardFormatDoc, EveryKeyTableListsExactlyTheKeysTheLoaderReads) {
  const std::string doc = ReadDoc();
  ASSERT_FALSE(doc.empty());
  for (const auto& table : sim::BoardKeyTables()) {
    SCOPED_TRACE(std::string(table.name));
    std::map<std::string, bool> loader;
    for (const auto& key : table.keys) loader[std::string(key.key)] = key.required;
    EXPECT_EQ(DocTable(doc, "<!-- keys: " + std::string(table.name) + " -->"), loader);
  }
  // No marker for a table the loader does not have.
  static const std::regex marker("<!-- keys: ([a-z_]+) -->");
  for (std::sregex_iterator it(doc.begin(), doc.end(), marker), end; it != end; ++it) {
    const auto tables = sim::BoardKeyTables();
    EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.name == (*it)[1].str(); }))
        << (*it)[1];
  }
}

TEST(BoardFormatDoc, TheComponentsSectionNamesEveryComponent) {
  const std::string doc = ReadDoc();
  const auto start = doc.find("## Components");
  ASSERT_NE(start, std::string::npos);
  const auto section = doc.substr(start, doc.find("\n## ", start + 1) - start);
  std::vector<std::string> named;
  for (const auto& name : BacktickedNames(section)) {
    if (name != "omit") named.push_back(name);
  }
  std::vector<std::string> table;
  for (const auto& row : sim::kBoardComponentNames) table.emplace_back(row.name);
  EXPECT_EQ(named, table);
}

}  // namespace
