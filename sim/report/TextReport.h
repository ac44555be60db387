// The boot report for people, rendered from the same JSON that scripts read.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

std::string RenderTextReport(const nlohmann::json& report);

}  // namespace sim
