// The HTML page drawn from real boot reports and from hand-made ones: one timeline mark per
// event, one table row per report row, and nothing from the report reaches the page unescaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/ScratchDirectory.h"
#include "sim/report/html/HtmlReport.h"
#include "sim/scenario/BootSession.h"

namespace {

using sim::html::CollectTimelineEvents;
using sim::html::RenderHtmlReport;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Rows in the body of the table with this id.
std::size_t TableRows(const std::string& page, const std::string& id) {
  auto start = page.find("<table class=\"sortable\" id=\"" + id + "\"");
  if (start == std::string::npos) return static_cast<std::size_t>(-1);
  auto end = page.find("</tbody>", start);
  return Count(page.substr(start, end - start), "<tr class=");
}

std::size_t MarksOfKind(const std::string& page, const std::string& kind) {
  return Count(page, "data-kind=\"" + kind + "\"");
}

nlohmann::json Boot(void (*edit)(sim::Board&)) {
  sim::BootOptions options;
  if (edit != nullptr) edit(options.board);
  sim::BootSession session(options);
  session.Run();
  return session.Report();
}

struct BoardCase {
  const char* name;
  void (*edit)(sim::Board&);
  int outcome;
};

const BoardCase kBoards[] = {
    {"default", nullptr, 0},
    {"halted", [](sim::Board& b) { b.msrs[0xC0010058] &= ~std::uint64_t{1}; }, 3},
    {"faulted", [](sim::Board& b) { b.msrs.clear(); }, 3},
};

class RealReports : public ::testing::TestWithParam<BoardCase> {};

TEST_P(RealReports, EveryRecordOfTheReportIsOneMarkAndEveryRowOneTableRow) {
  auto report = Boot(GetParam().edit);
  ASSERT_EQ(report["outcome"], GetParam().outcome);
  auto page = RenderHtmlReport(report);

  std::size_t sentences = 0, vaultRows = 0;
  for (const auto& phase : report["lifecycle"]) {
    sentences += phase["events"].size();
    vaultRows += phase["vault"].size();
  }
  const auto& pci = report["pci"];
  EXPECT_EQ(MarksOfKind(page, "get-pci-rom"), pci["rom_requests"].size());
  EXPECT_EQ(MarksOfKind(page, "config-write"), pci["config_writes"].size());
  EXPECT_EQ(MarksOfKind(page, "post-code"), report["post_codes"].size());
  EXPECT_EQ(MarksOfKind(page, "handler-message"), report["amd_s3"]["handler_received"].size());
  EXPECT_EQ(MarksOfKind(page, "fault"), report["faults"].size());
  EXPECT_EQ(Count(page, "class=\"mark "), CollectTimelineEvents(report).size());
  std::size_t vaultMarks = 0;
  for (const char* kind : {"vault-save", "vault-update", "vault-set-attributes", "vault-remove"}) {
    vaultMarks += MarksOfKind(page, kind);
  }
  EXPECT_EQ(Count(page, "class=\"mark "), sentences + pci["rom_requests"].size() + pci["config_writes"].size() +
                                              report["post_codes"].size() +
                                              report["amd_s3"]["handler_received"].size() + report["faults"].size() +
                                              vaultMarks);

  std::set<std::pair<std::string, std::string>> registers;
  for (const auto& w : pci["config_writes"]) registers.insert({w["bdf"].get<std::string>(), w["offset"].get<std::string>()});
  EXPECT_EQ(TableRows(page, "t-roms"), pci["rom_requests"].size());
  EXPECT_EQ(TableRows(page, "t-writes"), registers.size());
  EXPECT_EQ(TableRows(page, "t-script"), report["boot_script"]["entries"].size());
  EXPECT_EQ(TableRows(page, "t-vault"), vaultRows);
  EXPECT_EQ(TableRows(page, "t-resume"), report.contains("s3_resume") ? report["s3_resume"]["restored"].size() : 0u);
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
    EXPECT_NE(page.find(">" + phase["phase"].get<std::string>() + "</text>"), std::string::npos) << phase["phase"];
  }
  // Four ids are saved over the boot, each once, in the phase that saved it.
  EXPECT_EQ(MarksOfKind(page, "vault-save"), report["vault"].size());
  EXPECT_NE(page.find("class=\"outcome good\" id=\"outcome\">completed<"), std::string::npos);
}

TEST(HtmlReport, HaltedBootShowsTheCheckpointItsDisplayCycleAndARedMark) {
  auto report = Boot(kBoards[1].edit);
  auto page = RenderHtmlReport(report);
  EXPECT_NE(page.find("halted on checkpoint <b>0xA0876</b>"), std::string::npos);
  for (const auto& code : report["halt"]["cycle"]) {
    EXPECT_NE(page.find("<code>" + code.get<std::string>() + "</code>"), std::string::npos) << code;
  }
  EXPECT_EQ(Count(page, "class=\"mark chipset halt\""), 1u);
  // The display cycle runs in the phase that halted.
  EXPECT_EQ(Count(page, "data-kind=\"post-code\" data-phase=\"driver-entry\""), report["post_codes"].size());
}

// A report with one of everything, hand-made so each expectation is known.
nlohmann::json SmallReport() {
  return nlohmann::json::parse(R"({
    "board": "small", "image": "/x/PlatformPciDxe.efi", "entry_status": 0, "outcome": 1,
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
        {"bdf": "01:00.1", "offset": "0x4C", "width": 4, "before_suspend": "0x3", "after_resume": "0x0"}]}
  })");
}

TEST(HtmlReport, VaultChangesBecomeOneMarkEachInThePhaseThatMadeThem) {
  auto events = CollectTimelineEvents(SmallReport());
  std::vector<std::pair<std::string, std::string>> vault;
  for (const auto& e : events) {
    if (e.lane == sim::html::Lane::Vault) vault.push_back({e.phase, e.kind});
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"end-of-dxe", "vault-save"},           {"end-of-dxe", "vault-save"},
      {"exit-boot-services", "vault-update"}, {"exit-boot-services", "vault-set-attributes"},
      {"s3-resume", "vault-remove"}};
  EXPECT_EQ(vault, expected);
}

TEST(HtmlReport, ResumeDiffMarksTheRegisterThatDidNotComeBack) {
  auto page = RenderHtmlReport(SmallReport());
  ASSERT_EQ(TableRows(page, "t-resume"), 2u);
  EXPECT_EQ(Count(page, "<tr class=\"mismatch\">"), 1u);
  auto row = page.find("<tr class=\"mismatch\">");
  auto rowEnd = page.find("</tr>", row);
  auto text = page.substr(row, rowEnd - row);
  EXPECT_NE(text.find("01:00.1"), std::string::npos);
  EXPECT_NE(text.find(">0x0</td>"), std::string::npos);  // after power-off, when the report has it
  EXPECT_EQ(Count(page, ">not in the report</td>"), 1u);  // the other register's power-off value
  // Three writes to two registers; the grouped row lists the values in order.
  EXPECT_EQ(TableRows(page, "t-writes"), 2u);
  EXPECT_NE(page.find("0x1 → 0x2"), std::string::npos);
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
  report["lifecycle"][0]["phase"] = hostile;
  report["lifecycle"][1]["vault"][0]["name"] = hostile;
  report["pci"]["config_writes"][0]["bdf"] = hostile;
  report["faults"].push_back({{"kind", hostile}, {"detail", hostile}});
  report["halt"] = {{"code", hostile}, {"cycle", {hostile}}};
  report["load_error"] = hostile;
  auto page = RenderHtmlReport(report);
  EXPECT_EQ(Count(page, "<script"), 1u);  // the page's own
  EXPECT_EQ(Count(page, "<img"), 0u);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"), std::string::npos);
}

TEST(HtmlReport, AnUnwritableFileIsAnErrorThatNamesIt) {
  test::ScratchDirectory scratch;
  const auto& dir = scratch.path();
  auto error = sim::html::WriteHtmlReport((dir / "missing" / "page.html").string(), SmallReport());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("missing/page.html"), std::string::npos);
  auto written = sim::html::WriteHtmlReport((dir / "page.html").string(), SmallReport());
  EXPECT_FALSE(written.has_value());
  std::ifstream in(dir / "page.html");
  std::string head(15, '\0');
  in.read(head.data(), 15);
  EXPECT_EQ(head, "<!DOCTYPE html>");
}

}  // namespace
