/*
 * Fills a mustache template from an attack run's JSON and returns the finished page. CasesTable
 * walks the cases once and yields both the table rows and the tallies of unsafe and not carried
 * out cases, so it runs before the headline and the facts that quote them. SetSummary reads the
 * run's own summary object instead of adding up the cases, so the two tables agree only as far as
 * the JSON does. The page is complete in memory before WriteAttackPage passes it on to be written.
 */
#include "sim/report/html/AttackPage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <vector>

#include "sim/attack/AttackCase.h"
#include "sim/report/html/HtmlReport.h"
#include "sim/report/html/JsonText.h"
#include "sim/report/html/PageTemplate.h"

namespace sim::html {
namespace {

namespace mu = kainjow::mustache;
using sim::attack::kAttackClasses;
using sim::attack::kOutcomes;

mu::data Cell(const std::string& text, const std::string& cls = "") {
  mu::data cell;
  cell.set("text", text);
  cell.set("cls", cls);
  return cell;
}

mu::data List(std::vector<mu::data> items) {
  mu::data list{mu::data::type::list};
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

// An outcome the page does not know is shown as unsafe: nothing reads as safe by mistake.
bool SafeOutcome(const std::string& name) {
  auto outcome = sim::attack::OutcomeNamed(name);
  return outcome && sim::attack::IsSafe(*outcome);
}

// Anything but an unsigned number counts as 0: a missing value, a string, a fraction. A count put
// into the JSON from a signed integer type is not unsigned either and also gives 0.
std::size_t Count(const nlohmann::json& j) { return j.is_number_unsigned() ? j.get<std::size_t>() : 0; }

// The summary's classes in the catalogue's order, then any other the run names.
std::vector<std::string> SummaryClasses(const nlohmann::json& summary) {
  // Starting from the whole catalogue gives a class without cases its row of zeros.
  std::vector<std::string> classes(kAttackClasses.begin(), kAttackClasses.end());
  if (summary.is_object()) {
    for (const auto& [klass, counts] : summary.items()) {
      if (std::find(classes.begin(), classes.end(), klass) == classes.end()) classes.push_back(klass);
    }
  }
  return classes;
}

// The headings and each row's cells both follow the order of kOutcomes; they match by position
// alone, so change them together.
void SetSummary(mu::data& d, const nlohmann::json& summary) {
  std::vector<mu::data> headings = {Cell("class"), Cell("cases")};
  for (auto outcome : kOutcomes) {
    headings.push_back(Cell(std::string(OutcomeName(outcome)), sim::attack::IsSafe(outcome) ? "" : "unsafe"));
  }
  d.set("summaryHeadings", List(std::move(headings)));
  std::vector<std::size_t> all(kOutcomes.size(), 0);
  mu::data rows{mu::data::type::list};
  // The total is summed from the counts: {3, 0, 2} gives a "cases" cell of 5. The vector must not
  // be longer than kOutcomes, which is indexed alongside it.
  auto addRow = [&](const std::string& klass, const std::vector<std::size_t>& counts, const std::string& rowClass) {
    std::size_t total = 0;
    for (auto n : counts) total += n;
    std::vector<mu::data> cells = {Cell(klass), Cell(std::to_string(total), "cell")};
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Only a nonzero count in an unsafe column is highlighted; a 0 there stays plain.
      bool highlighted = counts[i] != 0 && !sim::attack::IsSafe(kOutcomes[i]);
      cells.push_back(Cell(std::to_string(counts[i]), highlighted ? "bad cell" : "cell"));
    }
    mu::data row;
    row.set("klass", klass);
    row.set("cls", rowClass);
    row.set("cells", List(std::move(cells)));
    rows.push_back(row);
  };
  for (const auto& klass : SummaryClasses(summary)) {
    const auto& byOutcome = Child(summary, klass.c_str());
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
      counts.push_back(Count(Child(byOutcome, std::string(OutcomeName(kOutcomes[i])).c_str())));
      all[i] += counts.back();
    }
    addRow(klass, counts, "");
  }
  // Goes last, once every class has added its counts to the sums.
  addRow("all", all, "all");
  d.set("summaryRows", rows);
}

struct CaseTable {
  mu::data data;
  std::size_t unsafe = 0, notCarriedOut = 0;
};

CaseTable CasesTable(const nlohmann::json& cases) {
  CaseTable t;
  mu::data rows{mu::data::type::list};
  std::size_t count = 0;
  for (const auto& c : cases) {
    const std::string outcome = Text(c, "outcome");
    const bool safe = SafeOutcome(outcome);
    // Only an explicit false means not carried out; a missing or non-boolean value counts as
    // carried out. The type check must come first, because operator[] on a const object requires
    // the key to exist.
    const bool carriedOut = !Child(c, "carried_out").is_boolean() || c["carried_out"].get<bool>();
    t.unsafe += safe ? 0 : 1;
    t.notCarriedOut += carriedOut ? 0 : 1;
    // The first match wins: an unsafe outcome is "bad" even if not carried out, and a refused one
    // is "good" even if not carried out. "dim" is left for the other safe outcomes that were not
    // carried out.
    std::string outcomeClass = !safe ? "bad" : outcome == "refused" ? "good" : carriedOut ? "" : "dim";
    mu::data row;
    row.set("cls", safe ? "" : "unsafe");
    row.set("cells", List({Cell(Text(c, "class")), Cell(Text(c, "name")), Cell(Text(c, "phase")),
                           Cell(carriedOut ? outcome : outcome + " (not carried out)", outcomeClass),
                           Cell(Text(c, "detail"), "values")}));
    rows.push_back(row);
    ++count;
  }
  t.data.set("id", "t-cases");
  t.data.set("title", "Every case");
  t.data.set("note", fmt::format("{} cases in the catalogue's order, {} neither identical nor refused (red); a case "
                                 "the board could not carry out counts as identical",
                                 count, t.unsafe));
  mu::data heads{mu::data::type::list};
  for (const char* h : {"class", "name", "phase", "outcome", "detail"}) heads.push_back(mu::data("text", h));
  t.data.set("headings", heads);
  t.data.set("rows", rows);
  t.data.set("count", std::to_string(count));
  t.data.set("empty", count == 0);
  return t;
}

// With `bad` set, the value is marked only when it is nonzero, so a tally of 0 stays plain.
mu::data Fact(const std::string& name, std::size_t value, bool bad = false) {
  mu::data d;
  d.set("name", name);
  d.set("value", std::to_string(value));
  d.set("cls", bad && value != 0 ? "bad" : "");
  return d;
}

}  // namespace

std::string RenderAttackPage(const nlohmann::json& attackRun) {
  mu::mustache page{std::string(kAttackPageTemplate)};
  if (!page.is_valid()) {
    throw std::runtime_error("HTML attack page template: " + page.error_message());
  }
  mu::data d;
  AddSharedPartials(d);
  d.set("board", Text(attackRun, "board"));
  d.set("image", Text(attackRun, "image"));
  const auto& error = Child(attackRun, "error");
  // The verdict follows the run's own flag, not the tally from CasesTable. A missing flag, a
  // non-boolean one or an error beside it makes the verdict bad, and the exit code shown below is
  // derived from it.
  const bool safe = Child(attackRun, "safe").is_boolean() && attackRun["safe"].get<bool>() && error.is_null();
  CaseTable cases = CasesTable(Child(attackRun, "cases"));
  if (!error.is_null()) {
    d.set("error", Text(error));
    d.set("outcome", "no case was run");
  } else {
    d.set("resumeEntries", Text(attackRun, "resume_entries"));
    d.set("outcome", safe ? "every case identical or refused"
                          : fmt::format("{} of {} cases neither identical nor refused", cases.unsafe,
                                        Child(attackRun, "cases").size()));
  }
  d.set("outcomeCls", safe ? "good" : "bad");
  d.set("exitCode", safe ? "0" : "1");
  SetSummary(d, Child(attackRun, "summary"));
  d.set("counts", List({Fact("cases", Child(attackRun, "cases").size()),
                        Fact("neither identical nor refused", cases.unsafe, true),
                        Fact("not carried out on this board", cases.notCarriedOut)}));
  d.set("cases", cases.data);

  // Mustache records a rendering error in the object instead of throwing, so validity is checked
  // again after the parse check above.
  std::string out = page.render(d);
  if (!page.is_valid()) {
    throw std::runtime_error("HTML attack page template: " + page.error_message());
  }
  return out;
}

// Rendering finishes before the file is opened, so a template exception leaves an existing file as
// it was. That exception reaches the caller; only a write failure comes back as text.
std::optional<std::string> WriteAttackPage(const std::string& path, const nlohmann::json& attackRun) {
  return WritePage(path, RenderAttackPage(attackRun), "HTML page");
}

}  // namespace sim::html
