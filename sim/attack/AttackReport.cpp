#include "sim/attack/AttackReport.h"

#include <fmt/format.h>

#include <map>

namespace sim::attack {
namespace {

using Counts = std::map<std::string, std::array<std::size_t, kOutcomes.size()>>;

Counts CountByClass(const AttackRun& run) {
  Counts counts;
  for (const auto klass : kAttackClasses) counts[std::string(klass)] = {};
  for (const auto& result : run.results) counts[result.klass][static_cast<std::size_t>(result.outcome)]++;
  return counts;
}

std::size_t Total(const std::array<std::size_t, kOutcomes.size()>& row) {
  std::size_t sum = 0;
  for (auto n : row) sum += n;
  return sum;
}

constexpr std::size_t kListedUnsafe = 40;

}  // namespace

std::string RenderAttackText(const AttackReportHeading& heading, const AttackRun& run) {
  std::string out = fmt::format("pcisim attack: board '{}', image {}\n", heading.board, heading.image);
  if (run.error) {
    out += fmt::format("no case was run: {}\n", *run.error);
    return out;
  }
  out += fmt::format("without an attack, resume replays {} boot script entries\n\n", run.resumeEntries);
  out += fmt::format("{:<18} {:>7}", "class", "cases");
  for (auto outcome : kOutcomes) out += fmt::format(" {:>15}", OutcomeName(outcome));
  out += "\n";
  std::array<std::size_t, kOutcomes.size()> all{};
  Counts counts = CountByClass(run);
  for (const auto klass : kAttackClasses) {
    const auto& row = counts[std::string(klass)];
    out += fmt::format("{:<18} {:>7}", klass, Total(row));
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += fmt::format(" {:>15}", row[i]);
      all[i] += row[i];
    }
    out += "\n";
  }
  out += fmt::format("{:<18} {:>7}", "all", Total(all));
  for (auto n : all) out += fmt::format(" {:>15}", n);
  out += "\n";
  std::size_t notCarried = 0;
  for (const auto& result : run.results) notCarried += result.carriedOut ? 0 : 1;
  if (notCarried > 0) {
    out += fmt::format("{} cases could not be carried out on this board (counted as identical)\n", notCarried);
  }
  std::size_t unsafe = 0;
  for (const auto& result : run.results) {
    if (IsSafe(result.outcome)) continue;
    if (unsafe == 0) out += "\nnot identical and not refused:\n";
    if (unsafe < kListedUnsafe) {
      out += fmt::format("  [{}] {} {}: {}\n", OutcomeName(result.outcome), result.klass, result.name, result.detail);
    }
    ++unsafe;
  }
  if (unsafe > kListedUnsafe) out += fmt::format("  ... and {} more (--json lists every case)\n", unsafe - kListedUnsafe);
  out += unsafe == 0 ? "\nevery case identical or refused\n"
                     : fmt::format("\n{} of {} cases neither identical nor refused\n", unsafe, run.results.size());
  return out;
}

nlohmann::json AttackJson(const AttackReportHeading& heading, const AttackRun& run) {
  nlohmann::json out;
  out["board"] = heading.board;
  out["image"] = heading.image;
  out["error"] = run.error ? nlohmann::json(*run.error) : nlohmann::json(nullptr);
  out["resume_entries"] = run.resumeEntries;
  nlohmann::json summary = nlohmann::json::object();
  for (const auto& [klass, row] : CountByClass(run)) {
    nlohmann::json counts = nlohmann::json::object();
    for (std::size_t i = 0; i < row.size(); ++i) counts[std::string(OutcomeName(kOutcomes[i]))] = row[i];
    summary[klass] = counts;
  }
  out["summary"] = summary;
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& result : run.results) {
    cases.push_back({{"class", result.klass},
                     {"name", result.name},
                     {"phase", result.phase},
                     {"outcome", OutcomeName(result.outcome)},
                     {"detail", result.detail},
                     {"carried_out", result.carriedOut}});
  }
  out["cases"] = cases;
  out["safe"] = run.Safe();
  return out;
}

}  // namespace sim::attack
