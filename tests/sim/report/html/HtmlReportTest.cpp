// The HTML page drawn from real boot reports and from hand-made ones: one timeline mark per
// event, one table row per report row, and nothing from the report reaches the page unescaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <tuple>

#include "support/ScratchDirectory.h"
#include "sim/report/html/HtmlReport.h"
#include "sim/scenario/BootSession.h"

namespace {

using sim::html::CollectTimelineEvents;
using sim::html::RenderHtmlReport;

// Counts non-overlapping matches, as the search resumes behind each hit. The part must not be
// empty, or the search would stay in place and loop without end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Rows in the body of the table with this id.
std::size_t TableRows(const std::string& page, const std::string& id) {
  // The closing quote after the id belongs to the search, so an id that is merely the beginning of
  // another one doesn't match the wrong table.
  auto start = page.find("<table class=\"sortable\" id=\"" + id + "\"");
  // The largest size_t stands for "no such table", so a test that expects zero rows still fails
  // when the table itself is missing.
  if (start == std::string::npos) return static_cast<std::size_t>(-1);
  auto end = page.find("</tbody>", start);
  return Count(page.substr(start, end - start), "<tr class=");
}

std::size_t MarksOfKind(const std::string& page, const std::string& kind) {
  return Count(page, "data-kind=\"" + kind + "\"");
}

// Runs one complete boot and returns its report. The edit is applied to the board before the
// session is built from the options; a null edit leaves the default board as it is.
nlohmann::json Boot(void (*edit)(sim::Board&)) {
  sim::BootOptions options;
  if (edit != nullptr) edit(options.board);
  sim::BootSession session(options);
  session.Run();
  return session.Report();
}

// A board to boot and the outcome number its report must carry. The name also becomes part of the
// test's name, so it may hold only letters, digits and underscores and must be unique.
struct BoardCase {
  const char* name;
  void (*edit)(sim::Board&);
  int outcome;
};

// "halted" clears bit 0 of one MSR and leaves its other bits alone, while "faulted" removes the
// whole set of MSRs. Both end with outcome 3. The halted-boot test below picks its entry by index
// 1, so a new board belongs at the end.
const BoardCase kBoards[] = {
    {"default", nullptr, 0},
    {"halted", [](sim::Board& b) { b.msrs[0xC0010058] &= ~std::uint64_t{1}; }, 3},
    {"faulted", [](sim::Board& b) { b.msrs.clear(); }, 3},
};

// Has no state of its own; it carries the board into the two tests below, which run once per entry
// of kBoards.
class RealReports : public ::testing::TestWithParam<BoardCase> {};

// Counts from the report's JSON, which gives the tests a figure that doesn't come from the page's
// own code.
std::size_t EventsOfKind(const nlohmann::json& report, const std::string& kind) {
  return static_cast<std::size_t>(std::count_if(report["events"].begin(), report["events"].end(),
                                                 [&](const auto& e) { return e["kind"] == kind; }));
}

TEST_P(RealReports, EveryEventOfTheReportIsOneMarkAndEveryRowOneTableRow) {
  auto report = Boot(GetParam().edit);
  // A boot that ended differently would make the counts below say nothing about this board, so the
  // test stops here.
  ASSERT_EQ(report["outcome"], GetParam().outcome);
  auto page = RenderHtmlReport(report);

  // The page draws the report's list, one mark per event, and the list holds every record
  // of the logs the tables show.
  EXPECT_EQ(Count(page, "class=\"mark "), report["events"].size());
  // The total alone would still match if a mark were given the wrong kind, so each kind that
  // occurs is compared separately.
  std::set<std::string> kinds;
  for (const auto& e : report["events"]) kinds.insert(e["kind"].get<std::string>());
  for (const auto& kind : kinds) EXPECT_EQ(MarksOfKind(page, kind), EventsOfKind(report, kind)) << kind;
  const auto& pci = report["pci"];
  // A fault record may stand for several occurrences through "times", and one without it counts
  // once: records with times 3 and with none make 4 events, so 4 marks.
  std::size_t faults = 0;
  for (const auto& f : report["faults"]) faults += f.value("times", std::size_t{1});
  EXPECT_EQ(EventsOfKind(report, "get-pci-rom"), pci["rom_requests"].size());
  EXPECT_EQ(EventsOfKind(report, "config-write"), pci["config_writes"].size());
  EXPECT_EQ(EventsOfKind(report, "post-code"), report["post_codes"].size());
  EXPECT_EQ(EventsOfKind(report, "handler-message"), report["amd_s3"]["handler_received"].size());
  EXPECT_EQ(EventsOfKind(report, "fault"), faults);
  // On these boards each fault is expected in the DXE lane and drawn in the fault style.
  EXPECT_EQ(Count(page, "class=\"mark dxe fault\""), faults);

  std::size_t vaultRows = 0;
  // The vault is listed anew for each phase, so an entry present in three phases takes three rows.
  for (const auto& phase : report["lifecycle"]) vaultRows += phase["vault"].size();
  // The writes table has a row per register, not per write. The set folds repeated writes to the
  // same device and offset into one.
  std::set<std::pair<std::string, std::string>> registers;
  for (const auto& w : pci["config_writes"]) registers.insert({w["bdf"].get<std::string>(), w["offset"].get<std::string>()});
  EXPECT_EQ(TableRows(page, "t-roms"), pci["rom_requests"].size());
  EXPECT_EQ(TableRows(page, "t-writes"), registers.size());
  EXPECT_EQ(TableRows(page, "t-script"), report["boot_script"]["entries"].size());
  EXPECT_EQ(TableRows(page, "t-vault"), vaultRows);
  // A report without a resume must still have the table, with an empty body; were the table
  // missing, TableRows would return its largest value instead of 0.
  EXPECT_EQ(TableRows(page, "t-resume"), report.contains("s3_resume") ? report["s3_resume"]["restored"].size() : 0u);
}

// Marks follow the report's order: left to right band after band, each inside the band of
// the phase its event happened in.
TEST_P(RealReports, MarksStandInTheirPhasesBandInTheReportsOrder) {
  auto report = Boot(GetParam().edit);
  // The layout's marks refer to their events through pointers, so the list is kept in a variable
  // of its own while the layout is in use.
  auto events = CollectTimelineEvents(report);
  auto layout = sim::html::LayoutTimeline(events, sim::html::TimelinePhases(report));
  ASSERT_EQ(layout.marks.size(), report["events"].size());
  std::map<std::string, const sim::html::TimelineBand*> bands;
  // These pointers lead into layout.bands and hold as long as that vector is not changed.
  for (const auto& b : layout.bands) bands[b.phase] = &b;
  // Phases in which no event happened are included, as they must have a band too.
  for (const auto& p : report["lifecycle"]) EXPECT_TRUE(bands.contains(p["phase"])) << p["phase"];
  double lastX = 0;
  for (std::size_t i = 0; i < layout.marks.size(); ++i) {
    const auto& m = layout.marks[i];
    const auto& e = report["events"][i];
    // The timeline event keeps its sequence as text, so the number is dumped to text for the
    // comparison. Equality at the same index shows that the layout kept the report's order.
    ASSERT_EQ(m.event->sequence, e["sequence"].dump());
    // Checked before the lookup below, because operator[] on a missing phase would insert a null
    // pointer that is then dereferenced.
    ASSERT_TRUE(bands.contains(m.event->phase)) << m.event->phase;
    const auto& band = *bands[m.event->phase];
    // The whole mark must lie in its band: the left edge is checked here and the right edge on the
    // next line.
    EXPECT_GE(m.x, band.x) << e;
    EXPECT_LE(m.x + m.width, band.x + band.width) << e;
    // Strictly greater, so no two marks share a position. As lastX isn't reset between bands, this
    // also demands that the bands follow each other from left to right, and that the first mark
    // stands right of 0.
    EXPECT_GT(m.x, lastX) << e;
    lastX = m.x;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, RealReports, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlReport, DefaultBootShowsEveryLaneAndPhaseAndTheSavesOfTheVault) {
  auto report = Boot(nullptr);
  auto page = RenderHtmlReport(report);
  for (const char* lane : {"DXE", "SMM", "chipset", "vault"}) {
    EXPECT_NE(page.find(std::string("data-lane=\"") + lane + "\""), std::string::npos) << lane;
  }
  for (const auto& phase : report["lifecycle"]) {
    // Matches the label as a complete SVG text element, so a phase name that turns up elsewhere on
    // the page doesn't count.
    EXPECT_NE(page.find(">" + phase["phase"].get<std::string>() + "</text>"), std::string::npos) << phase["phase"];
  }
  // Four ids are saved over the boot, each once, in the phase that saved it.
  EXPECT_EQ(MarksOfKind(page, "vault-save"), report["vault"].size());
  EXPECT_NE(page.find("class=\"outcome good\" id=\"outcome\">completed<"), std::string::npos);
}

TEST(HtmlReport, HaltedBootShowsTheCheckpointItsDisplayCycleAndARedMark) {
  // Entry 1 is the "halted" board.
  auto report = Boot(kBoards[1].edit);
  auto page = RenderHtmlReport(report);
  EXPECT_NE(page.find("halted on checkpoint <b>0xA0876</b>"), std::string::npos);
  // The page must show each code of the halt's display cycle, not just the checkpoint it stopped
  // on.
  for (const auto& code : report["halt"]["cycle"]) {
    EXPECT_NE(page.find("<code>" + code.get<std::string>() + "</code>"), std::string::npos) << code;
  }
  EXPECT_EQ(Count(page, "class=\"mark chipset halt\""), 1u);
  // The display cycle runs in the phase that halted.
  EXPECT_EQ(Count(page, "data-kind=\"post-code\" data-phase=\"driver-entry\""), report["post_codes"].size());
}

// A report with one of everything, hand-made so each expectation is known.
nlohmann::json SmallReport() {
  // Event 0 happens in image-load, which the lifecycle doesn't list, and exit-boot-services has no
  // event. Entry A grows from 16 to 32 bytes and is gone at s3-resume, while B changes only its
  // attributes. Register 01:00.0 is written twice and comes back as 0x2; 01:00.1 is written once
  // and comes back as 0x0 instead of 0x3, the one mismatch. Just one of the two has an
  // after_power_off value. The tests below rely on these numbers.
  return nlohmann::json::parse(R"({
    "board": "small", "image": "/x/PlatformPciDxe.efi", "image_kind": "pe32+", "outcome": 1,
    "entry_status": "0x0", "entry_status_name": "EFI_SUCCESS",
    "lifecycle": [
      {"phase": "driver-entry", "events": ["_ModuleEntryPoint returned 0x0"], "vault": []},
      {"phase": "end-of-dxe", "events": [], "vault": [
        {"id": "A", "name": "First", "length": 16, "attributes": 1},
        {"id": "B", "name": "Second", "length": 8, "attributes": 1}]},
      {"phase": "exit-boot-services", "events": [], "vault": [
        {"id": "A", "name": "First", "length": 32, "attributes": 1},
        {"id": "B", "name": "Second", "length": 8, "attributes": 0}]},
      {"phase": "s3-resume", "events": [], "vault": [
        {"id": "B", "name": "Second", "length": 8, "attributes": 0}]}],
    "pci": {"rom_requests": [], "config_writes": [
        {"bdf": "01:00.0", "offset": "0x4C", "width": 4, "value": "0x1"},
        {"bdf": "01:00.0", "offset": "0x4C", "width": 4, "value": "0x2"},
        {"bdf": "01:00.1", "offset": "0x4C", "width": 4, "value": "0x3"}]},
    "faults": [], "post_codes": [],
    "s3_resume": {"replayed": 2, "error": null,
      "restored": [
        {"bdf": "01:00.0", "offset": "0x4C", "width": 4, "before_suspend": "0x2", "after_resume": "0x2"},
        {"bdf": "01:00.1", "offset": "0x4C", "width": 4, "before_suspend": "0x3", "after_power_off": "0x0",
         "after_resume": "0x0"}],
      "mismatches": [
        {"bdf": "01:00.1", "offset": "0x4C", "width": 4, "before_suspend": "0x3", "after_resume": "0x0"}]},
    "events": [
      {"sequence": 0, "phase": "image-load", "actor": "dxe", "kind": "fault", "detail": "refused", "fault": true},
      {"sequence": 1, "phase": "driver-entry", "actor": "dxe", "kind": "driver-entry", "detail": "entry"},
      {"sequence": 4, "phase": "driver-entry", "actor": "chipset", "kind": "halt", "detail": "halted", "fault": true},
      {"sequence": 7, "phase": "end-of-dxe", "actor": "smm", "kind": "smm-entry", "detail": "Communicate"},
      {"sequence": 8, "phase": "end-of-dxe", "actor": "vault", "kind": "vault-save", "detail": "save"},
      {"sequence": 9, "phase": "s3-resume", "actor": "chipset", "kind": "config-write", "detail": "write"}]
  })");
}

TEST(HtmlReport, EachEventGoesToItsActorsLaneAndFaultsAndHaltsAreRed) {
  auto events = CollectTimelineEvents(SmallReport());
  std::vector<std::tuple<std::string, sim::html::Lane, sim::html::Severity>> got;
  for (const auto& e : events) got.emplace_back(e.kind, e.lane, e.severity);
  using sim::html::Lane;
  using sim::html::Severity;
  // In the report's order. The halt event also has "fault": true and must still come out as Halt,
  // so the kind takes precedence over the flag.
  const decltype(got) expected = {{"fault", Lane::Dxe, Severity::Fault},
                                  {"driver-entry", Lane::Dxe, Severity::Normal},
                                  {"halt", Lane::Chipset, Severity::Halt},
                                  {"smm-entry", Lane::Smm, Severity::Normal},
                                  {"vault-save", Lane::Vault, Severity::Normal},
                                  {"config-write", Lane::Chipset, Severity::Normal}};
  EXPECT_EQ(got, expected);
  // Before the first phase, a band of its own; phases without events keep theirs.
  auto layout = sim::html::LayoutTimeline(events, sim::html::TimelinePhases(SmallReport()));
  std::vector<std::string> bands;
  for (const auto& b : layout.bands) bands.push_back(b.phase);
  // image-load comes first although only an event names it, and exit-boot-services keeps its place
  // between its neighbours without any event.
  EXPECT_EQ(bands, (std::vector<std::string>{"image-load", "driver-entry", "end-of-dxe", "exit-boot-services",
                                             "s3-resume"}));
  auto page = RenderHtmlReport(SmallReport());
  EXPECT_EQ(Count(page, "class=\"mark chipset halt\""), 1u);
  EXPECT_EQ(Count(page, "class=\"mark dxe fault\""), 1u);
}

TEST(HtmlReport, ResumeDiffMarksTheRegisterThatDidNotComeBack) {
  auto page = RenderHtmlReport(SmallReport());
  ASSERT_EQ(TableRows(page, "t-resume"), 2u);
  EXPECT_EQ(Count(page, "<tr class=\"mismatch\">"), 1u);
  // Cuts out the mismatched row, so that the checks on its text can't be met by the other
  // register's row.
  auto row = page.find("<tr class=\"mismatch\">");
  auto rowEnd = page.find("</tr>", row);
  auto text = page.substr(row, rowEnd - row);
  EXPECT_NE(text.find("01:00.1"), std::string::npos);
  EXPECT_NE(text.find(">0x0</td>"), std::string::npos);  // after power-off, when the report has it
  EXPECT_EQ(Count(page, ">not in the report</td>"), 1u);  // the other register's power-off value
  // Three writes to two registers; the grouped row lists the values in order.
  EXPECT_EQ(TableRows(page, "t-writes"), 2u);
  EXPECT_NE(page.find("0x1 → 0x2"), std::string::npos);
  // The report says "pe32+"; the page shows it in its readable form.
  EXPECT_NE(page.find("PE32+ image"), std::string::npos);
  EXPECT_NE(page.find(">failed<"), std::string::npos);
  EXPECT_EQ(Count(page, ">not measured<"), 2u);
}

TEST(HtmlReport, HostileStringsFromTheReportAreShownAsTextNeverAsMarkup) {
  const std::string hostile = "<script>alert(1)</script>\"'&<img src=x onerror=alert(2)>";
  auto report = SmallReport();
  report["board"] = hostile;
  report["image"] = hostile;
  report["lifecycle"][0]["events"].push_back(hostile);
  // The phase is renamed here and in event 1, so the two still agree. Event 2 stays in
  // driver-entry, which the lifecycle now no longer lists.
  report["lifecycle"][0]["phase"] = hostile;
  report["events"][1]["phase"] = hostile;
  report["events"][1]["detail"] = hostile;
  // The kind is written into a mark's data-kind attribute, where an unescaped quote would end the
  // value and let the rest in as further attributes.
  report["events"][2]["kind"] = hostile;
  report["lifecycle"][1]["vault"][0]["name"] = hostile;
  report["pci"]["config_writes"][0]["bdf"] = hostile;
  // nlohmann turns a list of pairs that each begin with a string into an object, so this appends
  // one fault record without a "times". SmallReport itself has no faults, and no halt or
  // load_error either; they are added to bring those parts of the page under the test.
  report["faults"].push_back({{"kind", hostile}, {"detail", hostile}});
  report["halt"] = {{"code", hostile}, {"cycle", {hostile}}};
  report["load_error"] = hostile;
  auto page = RenderHtmlReport(report);
  EXPECT_EQ(Count(page, "<script"), 1u);  // the page's own
  EXPECT_EQ(Count(page, "<img"), 0u);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  // One run of text that shows the escaped form of all five special characters: both angle
  // brackets, both quotes and the ampersand.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"), std::string::npos);
}

TEST(HtmlReport, AnUnwritableFileIsAnErrorThatNamesIt) {
  test::ScratchDirectory scratch;
  const auto& dir = scratch.path();
  // The parent directory doesn't exist, so the file can't be opened. The error comes back as text,
  // and an empty optional means success.
  auto error = sim::html::WriteHtmlReport((dir / "missing" / "page.html").string(), SmallReport());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("missing/page.html"), std::string::npos);
  auto written = sim::html::WriteHtmlReport((dir / "page.html").string(), SmallReport());
  EXPECT_FALSE(written.has_value());
  std::ifstream in(dir / "page.html");
  // Fifteen characters is the length of the doctype. The buffer starts as zero bytes, so a shorter
  // file leaves some of them in place and the comparison fails.
  std::string head(15, '\0');
  in.read(head.data(), 15);
  EXPECT_EQ(head, "<!DOCTYPE html>");
}

}  // namespace
