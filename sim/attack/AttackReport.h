// The attack run as the user sees it: a table of counts per class and outcome, the cases
// that were not safe, and the same as JSON.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "sim/attack/AttackRunner.h"

namespace sim::attack {

struct AttackReportHeading {
  std::string board, image;
};

std::string RenderAttackText(const AttackReportHeading& heading, const AttackRun& run);
nlohmann::json AttackJson(const AttackReportHeading& heading, const AttackRun& run);

}  // namespace sim::attack
