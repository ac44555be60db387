// Reading the report's JSON leniently for display: a missing key reads as null, any scalar
// reads as text.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace sim::html {

// The member `key` of `j`, or null when `j` is no object or lacks it.
const nlohmann::json& Child(const nlohmann::json& j, const char* key);
// A scalar as people read it: strings as they are, numbers in decimal, null as "".
std::string Text(const nlohmann::json& j);
std::string Text(const nlohmann::json& j, const char* key);
// Numbers in hex ("0x1A"); strings as they are.
std::string HexText(const nlohmann::json& j);
// The status at `key` of `j` by the name the report gives beside it (`key_name`), with its
// value; "not run" when null.
std::string StatusText(const nlohmann::json& j, const char* key);
bool StatusIsSuccess(const nlohmann::json& j, const char* key);

}  // namespace sim::html
