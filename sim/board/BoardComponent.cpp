/*
 * Ties component names to enumerators through kBoardComponentNames and builds the set type on that
 * lookup. Overloads that take text resolve it with Named, which throws for an unknown name, and
 * then call their enumerator twin, so the bits are tested and changed in one place for both
 * spellings.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "sim/board/Board.h"

namespace sim {
namespace {

BoardComponent Named(std::string_view name) {
  if (auto component = FindBoardComponent(name)) return *component;
  throw std::invalid_argument(fmt::format("\"{}\" is not a board component (components: {})", name,
                                          BoardComponentList()));
}

}  // namespace

std::string_view NameOf(BoardComponent component) {
  // Indexing by value is right because the header's static_assert holds the rows to enumerator
  // order; a value that is no enumerator would index past the table.
  return kBoardComponentNames[static_cast<std::size_t>(component)].name;
}

std::optional<BoardComponent> FindBoardComponent(std::string_view name) {
  for (const auto& row : kBoardComponentNames) {
    if (row.name == name) return row.component;
  }
  return std::nullopt;
}

std::string BoardComponentList() {
  std::string list;
  for (const auto& row : kBoardComponentNames) {
    if (!list.empty()) list += ", ";
    list += row.name;
  }
  return list;
}

ComponentSet::ComponentSet(std::initializer_list<BoardComponent> components) {
  for (auto component : components) insert(component);
}

ComponentSet::ComponentSet(std::initializer_list<std::string_view> names) {
  for (auto name : names) insert(name);
}

bool ComponentSet::insert(BoardComponent component) {
  const auto index = static_cast<std::size_t>(component);
  // Read before the bit is set, as the result tells whether the set grew; ReadOmit finds repeated
  // names by it.
  const bool added = !bits_.test(index);
  bits_.set(index);
  return added;
}

bool ComponentSet::insert(std::string_view name) { return insert(Named(name)); }

bool ComponentSet::erase(BoardComponent component) {
  const auto index = static_cast<std::size_t>(component);
  const bool present = bits_.test(index);
  bits_.reset(index);
  return present;
}

bool ComponentSet::erase(std::string_view name) { return erase(Named(name)); }

bool ComponentSet::contains(std::string_view name) const { return contains(Named(name)); }

}  // namespace sim
