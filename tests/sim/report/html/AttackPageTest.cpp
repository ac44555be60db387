// The attack run's HTML page drawn from a reduced catalogue run and from hand-made runs: one
// row per case, the summary's counts equal to the run's with the unsafe ones highlighted, and
// nothing from the run reaches the page unescaped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "sim/attack/AttackCatalogue.h"
#include "sim/attack/AttackReport.h"
#include "sim/report/html/AttackPage.h"
#include "support/PcisimTool.h"
#include "support/ScratchDirectory.h"

namespace {

using sim::attack::AttackRun;
using sim::attack::CaseResult;
using sim::attack::Outcome;
using sim::html::RenderAttackPage;

// Counts non-overlapping matches, since each search resumes behind the last hit. The part must not
// be empty: the search would then advance by zero and the loop would not end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Cuts the page from the table's opening tag to the first closing tbody after it and counts the
// row tags in between. A page without the table gives the largest size_t, so a missing table can't
// pass for one with zero rows.
std::size_t CaseRows(const std::string& page) {
  auto start = page.find("<table class=\"sortable\" id=\"t-cases\"");
  if (start == std::string::npos) return static_cast<std::size_t>(-1);
  return Count(page.substr(start, page.find("</tbody>", start) - start), "<tr class=");
}

// One cell as it stands in the HTML: the text is still escaped, and cls is the raw class attribute
// that tells a highlighted cell ("bad cell") from a plain one ("cell").
struct SummaryCell {
  std::string text, cls;
};
// The summary table's rows by class ("all" included): class, cases, then one cell per outcome.
std::map<std::string, std::vector<SummaryCell>> SummaryRows(const std::string& page) {
  // If the page has no summary table, start is npos and substr throws std::out_of_range, which
  // ends the calling test as a failure.
  auto start = page.find("<table class=\"summary\"");
  std::string table = page.substr(start, page.find("</table>", start) - start);
  // The lazy group stops at the row's own closing tag instead of running on to the last row's. A
  // dot doesn't match a line break here, so a row is found only if it is written on one line.
  static const std::regex kRow(R"RE(<tr class="[^"]*" data-class="([^"]*)">(.*?)</tr>)RE");
  // The text group excludes "<", so a cell with nested markup would not match and would be absent
  // from the row, shifting the indexes of the cells after it.
  static const std::regex kCell(R"RE(<td class="([^"]*)">([^<]*)</td>)RE");
  std::map<std::string, std::vector<SummaryCell>> rows;
  for (std::sregex_iterator r(table.begin(), table.end(), kRow), end; r != end; ++r) {
    // The inner iterator keeps iterators into the string it searches, so the row's content is
    // copied into a named string that outlives the loop over its cells.
    std::string cells = (*r)[2];
    // Two rows with the same class would append to one vector, which then shows up as a wrong cell
    // count.
    auto& row = rows[(*r)[1]];
    for (std::sregex_iterator c(cells.begin(), cells.end(), kCell); c != end; ++c) row.push_back({(*c)[2], (*c)[1]});
  }
  return rows;
}

nlohmann::json Json(const AttackRun& run, const std::string& board = "default") {
  return sim::attack::AttackJson({board, "driver.so"}, run);
}

TEST(AttackPage, AReducedRunHasARowPerCaseAndTheRunsCountsPerClassAndOutcome) {
  sim::attack::AttackOptions options;
  std::string error;
  // BuildCatalogue reports a failure through the error string, so that is checked before the cases
  // are run.
  auto cases = sim::attack::BuildCatalogue(options, {.reduced = true}, error);
  ASSERT_TRUE(error.empty()) << error;
  auto run = sim::attack::RunAttacks(options, cases);
  ASSERT_FALSE(run.error) << *run.error;
  auto page = RenderAttackPage(Json(run));

  EXPECT_EQ(CaseRows(page), run.results.size());
  // A class seen for the first time gets an array of zeros, so the increment below needs no setup.
  // The outcome's numeric value is the index, so the enumerators must be numbered from 0 in the
  // order of the summary's outcome columns.
  std::map<std::string, std::array<std::size_t, sim::attack::kOutcomes.size()>> counts;
  for (const auto& r : run.results) counts[r.klass][static_cast<std::size_t>(r.outcome)]++;
  auto rows = SummaryRows(page);
  // One row for each attack class, and one more for "all".
  ASSERT_EQ(rows.size(), sim::attack::kAttackClasses.size() + 1);
  for (const auto klass : sim::attack::kAttackClasses) {
    SCOPED_TRACE(std::string(klass));
    const auto& row = rows[std::string(klass)];
    // The first two cells are the class and its number of cases. This has to be an ASSERT because
    // the loop indexes the row: a class missing from the page would be added here as an empty row.
    ASSERT_EQ(row.size(), 2 + sim::attack::kOutcomes.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < sim::attack::kOutcomes.size(); ++i) {
      EXPECT_EQ(row[2 + i].text, std::to_string(counts[std::string(klass)][i])) << OutcomeName(sim::attack::kOutcomes[i]);
      total += counts[std::string(klass)][i];
    }
    EXPECT_EQ(row[1].text, std::to_string(total));
    // Without this, a class the reduced catalogue left out would pass with zeros on both sides.
    EXPECT_GT(total, 0u);
  }
  EXPECT_EQ(rows["all"][1].text, std::to_string(run.results.size()));
  EXPECT_NE(page.find("exit code " + std::string(run.Safe() ? "0" : "1")), std::string::npos);
}

TEST(AttackPage, UnsafeOutcomesAreHighlightedInTheSummaryAndTheirRows) {
  // What one run must look like on the page. The badge is the whole text of an element, as it is
  // searched for between ">" and "<".
  struct RunCase {
    const char* name;
    AttackRun run;
    const char* exitCode;
    std::size_t unsafeRows;
    const char* badge;
  };
  // Four cases of which one, SmramWritten, is unsafe: hence the badge "1 of 4" and exit code 1.
  // The trailing false on the last case marks it as not carried out, and it still counts as
  // identical.
  AttackRun mixed;
  mixed.resumeEntries = 275;
  mixed.results = {{"race", "a", "runtime", Outcome::Identical, "nothing differs"},
                   {"race", "b", "runtime", Outcome::SmramWritten, "canary in SMRAM"},
                   {"byte-sweep", "c", "ready-to-lock", Outcome::Refused, "EFI_ACCESS_DENIED"},
                   {"request-grid", "d", "runtime", Outcome::Identical, "no region", false}};
  AttackRun safe = mixed;
  // Drops index 1, the SmramWritten case, and leaves three that are identical or refused.
  safe.results.erase(safe.results.begin() + 1);
  // An error and no results: there is no unsafe row to show, yet the exit code must be 1.
  AttackRun failed;
  failed.error = "the life without an attack did not complete";
  const RunCase runs[] = {{"mixed", mixed, "1", 1, "1 of 4 cases neither identical nor refused"},
                          {"safe", safe, "0", 0, "every case identical or refused"},
                          {"no life", failed, "1", 0, "no case was run"}};
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    auto page = RenderAttackPage(Json(c.run));
    EXPECT_NE(page.find("exit code " + std::string(c.exitCode)), std::string::npos);
    EXPECT_NE(page.find(std::string(">") + c.badge + "<"), std::string::npos);
    EXPECT_EQ(Count(page, "<tr class=\"unsafe\">"), c.unsafeRows);
    // For the run without results this also demands that the empty table is drawn, since a missing
    // one would count as the largest size_t.
    EXPECT_EQ(CaseRows(page), c.run.results.size());
    EXPECT_EQ(Count(page, "class=\"bad cell\""), c.unsafeRows == 0 ? 0u : 2u);  // its class and "all"
    EXPECT_EQ(page.find("id=\"error\"") != std::string::npos, c.run.error.has_value());
    // The shared style and the table script are in the page.
    EXPECT_NE(page.find("th.asc::after"), std::string::npos);
    EXPECT_NE(page.find("table.sortable"), std::string::npos);
  }
  auto rows = SummaryRows(RenderAttackPage(Json(mixed)));
  // Skips the class and cases cells, then uses the outcome's value as the column.
  const auto written = 2 + static_cast<std::size_t>(Outcome::SmramWritten);
  EXPECT_EQ(rows["race"][written].cls, "bad cell");
  EXPECT_EQ(rows["race"][written].text, "1");
  EXPECT_EQ(rows["race"][2].cls, "cell");  // identical is not highlighted
  auto page = RenderAttackPage(Json(mixed));
  EXPECT_NE(page.find(">identical (not carried out)<"), std::string::npos);
}

TEST(AttackPage, HostileStringsFromTheRunAreShownAsTextNeverAsMarkup) {
  // Holds the five characters that HTML treats specially, in text that would open a script or an
  // image tag if it were copied as it is.
  const std::string hostile = "<script>alert(1)</script>\"'&<img src=x onerror=alert(2)>";
  AttackRun run;
  run.results = {{hostile, hostile, hostile, Outcome::PlatformCrash, hostile},
                 {"race", "b", "runtime", Outcome::Identical, hostile}};
  auto json = sim::attack::AttackJson({hostile, hostile}, run);
  // The enum can't hold an unknown outcome, so the name is replaced in the JSON after it has been
  // built.
  json["cases"][1]["outcome"] = hostile;
  auto page = RenderAttackPage(json);
  EXPECT_EQ(Count(page, "<script"), 1u);  // the page's own
  EXPECT_EQ(Count(page, "<img"), 0u);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"), std::string::npos);
  EXPECT_EQ(Count(page, "<tr class=\"unsafe\">"), 2u);  // an outcome the page does not know is not safe
  EXPECT_EQ(SummaryRows(page).count(hostile), 0u);     // the class's row is there, its name escaped
  // The known classes, "all", and the row for the hostile class. The row pattern still finds that
  // one because the quote in its name is escaped and doesn't end the attribute early.
  EXPECT_EQ(SummaryRows(page).size(), sim::attack::kAttackClasses.size() + 2);
}

// Runs the tool itself with one class, so the "race" row must account for each case in the JSON it
// prints.
TEST(AttackPage, PcisimAttackWritesThePageAndRefusesAnEmptyOrUnwritableFile) {
  test::ScratchDirectory scratch;
  const auto file = scratch / "attack.html";
  auto run = test::Pcisim("attack --reduced --class race --json --html " + file.string());
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto json = nlohmann::json::parse(run.out);
  std::ifstream in(file);
  // The empty braces make the end-of-stream iterator, so the whole file is read.
  std::string page{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(CaseRows(page), json["cases"].size());
  EXPECT_GT(json["cases"].size(), 0u);
  EXPECT_EQ(SummaryRows(page)["race"][1].text, std::to_string(json["cases"].size()));

  // A page that can't be written must give 2, which keeps it apart from the 1 that the page shows
  // for an unsafe or failed run.
  EXPECT_EQ(test::Pcisim("attack --reduced --class race --html \"\"").exitCode, 2);
  EXPECT_EQ(test::Pcisim("attack --reduced --class race --html " + (scratch / "missing" / "a.html").string()).exitCode,
            2);
  // The tool must not create the missing directory on its way to the error.
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
}

}  // namespace
