// The attack run as one self-contained HTML page: the counts per class and outcome with the
// unsafe ones highlighted, then every case in a table that sorts and filters. It renders the
// run's JSON (what `pcisim attack --json` prints), as the boot page renders the boot's.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim::html {

// The page. Throws std::runtime_error only if the page template itself is broken.
std::string RenderAttackPage(const nlohmann::json& attackRun);

// Writes the page to `path`; on failure, the reason ("cannot write ... to 'x': ...").
std::optional<std::string> WriteAttackPage(const std::string& path, const nlohmann::json& attackRun);

}  // namespace sim::html
