/*
 * Turns values of the report's JSON into display text without failing on missing keys. Lookups by
 * key go through Child, which gives a null where a key is absent; the text functions then turn
 * that null into an empty string, or into "not run" for a status. A status is read from two
 * members together, the value at its key and the name at the key with "_name" appended.
 */
#include "sim/report/html/JsonText.h"

#include <fmt/format.h>

#include <iterator>

#include "sim/report/ReportFields.h"

namespace sim::html {

const nlohmann::json& Child(const nlohmann::json& j, const char* key) {
  // The null is static because a reference to it is returned and must outlive the call. The other
  // return refers into `j` itself, so the result is good only while `j` lives.
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Text(const nlohmann::json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  // Strings are handled above because dump would put quotes round them and escape their contents.
  // What comes here prints as JSON: 26 as 26, a boolean as true or false, an object or array as
  // compact JSON.
  return j.dump();
}

std::string Text(const nlohmann::json& j, const char* key) { return Text(Child(j, key)); }

std::string HexText(const nlohmann::json& j) {
  if (j.is_number_unsigned() || j.is_number_integer()) return fmt::format("0x{:X}", j.get<std::uint64_t>());
  return Text(j);
}

namespace {

std::string StatusName(const nlohmann::json& j, const char* key) {
  std::string name = Text(Child(j, (std::string(key) + "_name").c_str()));
  const auto& value = Child(j, key);
  // The name written in the report wins; the lookup by number only fills in when that name is
  // missing or empty.
  if (name.empty() && value.is_number_unsigned()) name = ::sim::StatusName(value.get<std::uint64_t>());
  return name;
}

}  // namespace

std::string StatusText(const nlohmann::json& j, const char* key) {
  const auto& value = Child(j, key);
  if (value.is_null()) return "not run";
  const std::string name = StatusName(j, key);
  // Without a usable name the bare value is shown. A named error gets both, as in "EFI_NOT_FOUND
  // (0x800000000000000E)", while success needs no number.
  if (name.empty() || name == "unknown") return HexText(value);
  if (name == "EFI_SUCCESS") return name;
  return fmt::format("{} ({})", name, HexText(value));
}

// A status that is missing or null has an empty name unless the report names it, so "not run" does
// not count as success.
bool StatusIsSuccess(const nlohmann::json& j, const char* key) { return StatusName(j, key) == "EFI_SUCCESS"; }

}  // namespace sim::html
