/*
 * Builds the boot page by turning the JSON report into a tree of mustache data and rendering the
 * page template with it. Most sections pass through a Table: a function walks one part of the
 * JSON, adds rows and sets a note, and Data() converts the result for the template. The timeline
 * goes its own way, from collected events through a computed layout to TimelineData. The tables
 * are built before the list of counts, which reads their sizes and the tallies that WriteTable and
 * ResumeTable return by reference. WritePage then puts a finished page on disk and reports failure
 * as text.
 */
#include "sim/report/html/HtmlReport.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "sim/report/html/JsonText.h"
#include "sim/report/html/PageTemplate.h"
#include "sim/s3/BootScriptDecoder.h"

namespace sim::html {
namespace {

namespace mu = kainjow::mustache;

// Shown where a value is absent, so that a gap in the report is not read as "no" or as an empty
// result.
constexpr const char* kNotInReport = "not in the report";

// One decimal is kept, so 12.34 becomes "12.3". This format ignores the locale and uses a point,
// which coordinates in markup need.
std::string Number(double v) { return fmt::format("{:.1f}", v); }

// The switch has no default, so a compiler that checks enum switches can point out a lane added
// later. The final return covers a value outside the enum.
std::string LaneClass(Lane lane) {
  switch (lane) {
    case Lane::Dxe: return "dxe";
    case Lane::Smm: return "smm";
    case Lane::Chipset: return "chipset";
    case Lane::Vault: return "vault";
  }
  return "dxe";
}

mu::data Cell(const std::string& text, const std::string& cls = "") {
  mu::data cell;
  cell.set("text", text);
  cell.set("cls", cls);
  return cell;
}

// A table as the template draws it: headings, then rows of cells.
struct Table {
  std::string id, title, note;
  std::vector<std::string> headings;
  // Rows are stored already converted for the template; `count` is kept beside them for the page's
  // totals and must grow with each row, which Add sees to.
  mu::data rows{mu::data::type::list};
  std::size_t count = 0;

  // Cells must come in the order of `headings`; nothing checks their number or order.
  void Add(std::vector<mu::data> cells, const std::string& rowClass = "") {
    mu::data list{mu::data::type::list};
    for (auto& c : cells) list.push_back(std::move(c));
    mu::data row;
    row.set("cells", list);
    row.set("cls", rowClass);
    rows.push_back(row);
    ++count;
  }

  // Copies the current state, so call it after the last Add and after `note` is set; later changes
  // do not reach the returned data.
  mu::data Data() const {
    mu::data d;
    d.set("id", id);
    d.set("title", title);
    if (!note.empty()) d.set("note", note);
    mu::data heads{mu::data::type::list};
    for (const auto& h : headings) heads.push_back(mu::data("text", h));
    d.set("headings", heads);
    d.set("rows", rows);
    d.set("count", std::to_string(count));
    d.set("empty", count == 0);
    return d;
  }
};

Table RomTable(const nlohmann::json& report) {
  Table t{"t-roms", "GetPciRom answers", "", {"BDF", "vendor", "device", "status", "image", "size", "SHA-256",
                                               "rewritten"}};
  for (const auto& r : Child(Child(report, "pci"), "rom_requests")) {
    const auto& file = Child(r, "rom_file");
    const auto& sha = Child(r, "sha256");
    // Rewritten: the bytes handed out differ from the section they came from.
    const auto& rewritten = Child(r, "differs_from_section");
    const auto& differing = Child(r, "bytes_differing");
    // Three answers are kept apart for "rewritten": true gives the number of differing bytes,
    // false gives "no", and anything that is not a boolean gives "not in the report". A null ROM
    // file reads "none".
    t.Add({Cell(Text(r, "bdf")), Cell(Text(r, "vendor_id")), Cell(Text(r, "device_id")),
           Cell(StatusText(r, "status"), StatusIsSuccess(r, "status") ? "good" : ""), Cell(file.is_null() ? "none" : Text(file), file.is_null() ? "dim" : ""),
           Cell(Text(r, "rom_size")), sha.is_null() ? Cell(kNotInReport, "dim") : Cell(Text(sha), "hash"),
           !rewritten.is_boolean() ? Cell(kNotInReport, "dim")
           : rewritten.get<bool>()  ? Cell(fmt::format("yes, {} bytes", Text(differing)), "warn")
                                    : Cell("no")});
  }
  return t;
}

// Groups the writes by BDF and register, in the order each register was first written. `writes`
// counts single writes while the table counts registers: three writes to two registers give writes
// = 3 and two rows.
Table WriteTable(const nlohmann::json& report, std::size_t& writes) {
  Table t{"t-writes", "Configuration writes by register", "",
          {"BDF", "register", "width", "writes", "values in order", "last value"}};
  struct Group {
    std::string bdf, offset;
    std::set<std::string> widths;
    std::vector<std::string> values;
  };
  std::vector<Group> groups;
  // Maps a register to its position in `groups`. A position stays valid when the vector grows and
  // moves its elements, where a pointer would not.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  writes = 0;
  for (const auto& w : Child(Child(report, "pci"), "config_writes")) {
    ++writes;
    auto key = std::make_pair(Text(w, "bdf"), Text(w, "offset"));
    // groups.size() is the position the next group will take, so a new key must be followed at
    // once by the emplace_back below. For a known key try_emplace changes nothing and returns the
    // stored position.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().bdf = key.first;
      groups.back().offset = key.second;
    }
    auto& g = groups[it->second];
    // Width is not part of the key, so writes of different widths at one offset share a row, and
    // the set lists each width once.
    g.widths.insert(Text(w, "width"));
    g.values.push_back(Text(w, "value"));
  }
  constexpr std::size_t kShown = 6;
  for (const auto& g : groups) {
    // With 8 values, the first six are shown, followed by "… (2 more)". The last value has its own
    // column, so the final state stays visible when the list is cut. Each group has at least one
    // value, which back() below relies on.
    std::vector<std::string> shown(g.values.begin(), g.values.begin() + std::min(kShown, g.values.size()));
    std::string values = fmt::format("{}", fmt::join(shown, " → "));
    if (g.values.size() > kShown) values += fmt::format(" … ({} more)", g.values.size() - kShown);
    t.Add({Cell(g.bdf), Cell(g.offset), Cell(fmt::format("{}", fmt::join(g.widths, ", "))),
           Cell(std::to_string(g.values.size())), Cell(values, "values"), Cell(g.values.back())});
  }
  t.note = fmt::format("{} writes to {} registers", writes, groups.size());
  return t;
}

std::string OpcodeName(const nlohmann::json& opcode) {
  // The type is checked first because get() throws on a value that is not a number.
  if (opcode.is_number() && opcode.get<std::uint64_t>() == 4) return "PCI configuration write";
  return "opcode " + HexText(opcode);
}

Table ScriptTable(const nlohmann::json& report) {
  Table t{"t-script", "S3 boot script entries", "",
          {"offset", "operation", "length", "width", "BDF", "register", "data"}};
  const auto& script = Child(report, "boot_script");
  for (const auto& e : Child(script, "entries")) {
    const auto& address = Child(e, "address");
    // An address that is not a number is shown as its text, with the register left blank.
    std::string bdf = Text(address), reg = "";
    if (address.is_number()) {
      // Bus, device, function and register each take one byte, from bits 24, 16, 8 and 0:
      // 0x00020310 gives 00:02.3 and register 0x10. A nonzero upper half replaces the low byte as
      // the register, so 0x0000010400020300 gives 00:02.3 and register 0x104.
      auto a = address.get<std::uint64_t>();
      bdf = fmt::format("{:02X}:{:02X}.{:X}", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF);
      std::uint64_t extended = a >> 32;
      reg = fmt::format("0x{:X}", extended != 0 ? extended : a & 0xFF);
    }
    const auto& width = Child(e, "width");
    std::string widthText = width.is_number() ? BootScriptWidthName(width.get<std::uint32_t>()) : Text(width);
    t.Add({Cell("+" + Text(e, "offset")), Cell(OpcodeName(Child(e, "opcode"))), Cell(Text(e, "length")),
           Cell(widthText), Cell(bdf), Cell(reg), Cell(Text(e, "data"))});
  }
  // A null script gets its own note, which tells it apart from a script that is present but has no
  // entries.
  if (!script.is_null()) {
    t.note = fmt::format("table at {}, {} pages, script length {}, {}", HexText(Child(script, "table_address")),
                         Text(script, "page_count"), Text(script, "script_length"),
                         Child(script, "locked").is_boolean() && script["locked"].get<bool>() ? "locked" : "not locked");
  } else {
    t.note = "no boot script in the report";
  }
  return t;
}

// Compares each phase with the one just before it, matching entries by id. An entry that is gone
// in a phase gets no row there, and if it returns later it counts as "saved" again.
Table VaultTable(const nlohmann::json& report) {
  Table t{"t-vault", "The vault after each phase", "", {"phase", "name", "id", "length", "attributes", "change"}};
  std::map<std::string, std::pair<std::string, std::string>> before;  // id -> (length, attributes)
  for (const auto& p : Child(report, "lifecycle")) {
    std::map<std::string, std::pair<std::string, std::string>> now;
    for (const auto& v : Child(p, "vault")) {
      std::string id = Text(v, "id"), length = Text(v, "length"), attributes = Text(v, "attributes");
      now[id] = {length, attributes};
      std::string change = "unchanged", cls = "dim";
      auto it = before.find(id);
      // Length is tested before attributes, so an entry where both changed reports only the
      // length: 100 bytes becoming 120 reads "updated (was 100 bytes)". "unchanged" means that
      // these two fields are equal; nothing else is compared.
      if (it == before.end()) {
        change = "saved", cls = "good";
      } else if (it->second.first != length) {
        change = "updated (was " + it->second.first + " bytes)", cls = "warn";
      } else if (it->second.second != attributes) {
        change = "attributes set (were " + it->second.second + ")", cls = "warn";
      }
      t.Add({Cell(Text(p, "phase")), Cell(Text(v, "name")), Cell(id, "hash"), Cell(length), Cell(attributes),
             Cell(change, cls)});
    }
    // Replaced only after the whole phase is read, so its entries are compared with the previous
    // phase and not with one another.
    before = std::move(now);
  }
  return t;
}

// Sets `mismatched` to the number of rows marked as mismatches, not to the length of the report's
// own mismatch list.
Table ResumeTable(const nlohmann::json& report, std::size_t& mismatched) {
  Table t{"t-resume", "Resume: the registers the script restores", "",
          {"BDF", "register", "width", "before suspend", "after power-off", "after resume", "result"}};
  const auto& resume = Child(report, "s3_resume");
  std::set<std::pair<std::string, std::string>> bad;
  // Collected first so that each restored register can be looked up by BDF and offset.
  for (const auto& m : Child(resume, "mismatches")) bad.insert({Text(m, "bdf"), Text(m, "offset")});
  mismatched = 0;
  for (const auto& r : Child(resume, "restored")) {
    const auto& powerOff = Child(r, "after_power_off");
    // Either sign is enough: the report lists the register, or its values before suspend and after
    // resume differ as text. The value after power-off is only shown and plays no part in the
    // result.
    bool mismatch = bad.count({Text(r, "bdf"), Text(r, "offset")}) != 0 ||
                    Text(r, "before_suspend") != Text(r, "after_resume");
    mismatched += mismatch ? 1 : 0;
    t.Add({Cell(Text(r, "bdf")), Cell(Text(r, "offset")), Cell(Text(r, "width")), Cell(Text(r, "before_suspend")),
           powerOff.is_null() ? Cell(kNotInReport, "dim") : Cell(Text(powerOff)), Cell(Text(r, "after_resume")),
           mismatch ? Cell("mismatch", "bad") : Cell("restored", "good")},
          mismatch ? "mismatch" : "");
  }
  // The counts of replayed entries and restored registers appear only when there was a resume and
  // it had no error.
  if (resume.is_null()) {
    t.note = "the boot did not reach S3 resume";
  } else if (!Child(resume, "error").is_null()) {
    t.note = "nothing replayed: " + Text(resume, "error");
  } else {
    t.note = fmt::format("{} entries replayed, {} registers restored, {} mismatches", Text(resume, "replayed"),
                         t.count, mismatched);
  }
  return t;
}

std::string OutcomeName(const nlohmann::json& outcome) {
  static const char* const kNames[] = {"completed", "failed", "bad input", "halted"};
  // Type and range are checked before the value is used as an index: 0 to 3 pick a name, while -1,
  // 4 or a string give "unknown outcome".
  if (outcome.is_number_integer() && outcome.get<std::int64_t>() >= 0 &&
      outcome.get<std::int64_t>() < static_cast<std::int64_t>(std::size(kNames))) {
    return kNames[outcome.get<std::int64_t>()];
  }
  return "unknown outcome";
}

std::string ImageKind(const nlohmann::json& report) {
  const std::string kind = Text(report, "image_kind");
  // The two known kinds get a readable name; another kind is shown as it stands, so a new one
  // stays visible.
  if (kind == "pe32+") return "PE32+ image";
  if (kind == "host") return "host image";
  return kind.empty() ? kNotInReport : kind;
}

mu::data Pair(const std::string& name, const std::string& value, const std::string& cls = "") {
  mu::data d;
  d.set("name", name);
  d.set("value", value);
  d.set("cls", cls);
  return d;
}

// Only formats: the positions come from the layout, apart from small label offsets, and become
// text here.
mu::data TimelineData(const TimelineLayout& layout) {
  mu::data d;
  d.set("width", Number(layout.width));
  d.set("height", Number(layout.height));
  mu::data bands{mu::data::type::list};
  for (std::size_t i = 0; i < layout.bands.size(); ++i) {
    const auto& b = layout.bands[i];
    mu::data band;
    band.set("x", Number(b.x));
    band.set("width", Number(b.width));
    band.set("labelX", Number(b.x + 6));
    band.set("phase", b.phase);
    band.set("events", fmt::format("{} event{}", b.events, b.events == 1 ? "" : "s"));
    // Shading alternates by position, and an image-load band uses up a position too. With one at
    // index 1, its neighbours at 0 and 2 are both "even".
    band.set("cls", b.phase == "image-load" ? "band load" : (i % 2 == 0 ? "band even" : "band odd"));
    bands.push_back(band);
  }
  d.set("bands", bands);
  mu::data lanes{mu::data::type::list};
  for (const auto& l : layout.lanes) {
    mu::data lane;
    lane.set("name", LaneName(l.lane));
    lane.set("cls", LaneClass(l.lane));
    lane.set("y", Number(l.y));
    lane.set("height", Number(l.height));
    // The label sits 4 units below the lane's middle and the line at its lower edge: y 20 and
    // height 40 give 44 and 60.
    lane.set("labelY", Number(l.y + l.height / 2 + 4));
    lane.set("lineY", Number(l.y + l.height));
    lane.set("events", std::to_string(l.events));
    lanes.push_back(lane);
  }
  d.set("lanes", lanes);
  d.set("laneLabelWidth", Number(layout.laneLabelWidth));
  d.set("lanesTop", Number(layout.bandLabelHeight));
  mu::data marks{mu::data::type::list};
  for (const auto& m : layout.marks) {
    mu::data mark;
    mark.set("x", Number(m.x));
    mark.set("y", Number(m.y));
    mark.set("w", Number(m.width));
    mark.set("h", Number(m.height));
    // Severity is added to the lane's class, not put in its place, so a fault is still marked as
    // belonging to its lane. The leading spaces keep the class names apart.
    std::string cls = "mark " + LaneClass(m.event->lane);
    if (m.event->severity == Severity::Fault) cls += " fault";
    if (m.event->severity == Severity::Halt) cls += " halt";
    mark.set("cls", cls);
    mark.set("kind", m.event->kind);
    mark.set("phase", m.event->phase);
    mark.set("seq", m.event->sequence);
    mark.set("title", fmt::format("#{} · {} · {} · {}", m.event->sequence, m.event->phase, LaneName(m.event->lane),
                                  m.event->detail));
    marks.push_back(mark);
  }
  d.set("marks", marks);
  d.set("count", std::to_string(layout.marks.size()));
  return d;
}

}  // namespace

// Throws std::runtime_error if the template does not parse or does not render. Fields missing from
// the report do not count as template errors.
std::string RenderHtmlReport(const nlohmann::json& report) {
  mu::mustache page{std::string(kPageTemplate)};
  if (!page.is_valid()) {
    throw std::runtime_error("HTML page template: " + page.error_message());
  }
  mu::data d;
  AddSharedPartials(d);
  const std::string board = Text(report, "board");
  d.set("board", board);
  d.set("image", Text(report, "image"));
  d.set("imageKind", ImageKind(report));
  const auto& outcome = Child(report, "outcome");
  d.set("outcome", OutcomeName(outcome));
  d.set("exitCode", Text(outcome));
  // Only a numeric 0 is good; a missing or non-numeric outcome is shown as bad.
  d.set("outcomeCls", outcome.is_number() && outcome.get<int>() == 0 ? "good" : "bad");
  d.set("entryStatus", StatusText(report, "entry_status"));
  if (!Child(report, "load_error").is_null()) d.set("loadError", Text(report, "load_error"));

  // Each mark reaches its event through `event`, so the events are kept in a local that lives
  // until TimelineData has read the layout.
  auto events = CollectTimelineEvents(report);
  auto layout = LayoutTimeline(events, TimelinePhases(report));
  d.set("timeline", TimelineData(layout));
  mu::data legend{mu::data::type::list};
  for (Lane lane : kLanes) legend.push_back(Pair(LaneName(lane), "", LaneClass(lane)));
  d.set("legend", legend);

  std::size_t writes = 0, mismatched = 0;
  Table roms = RomTable(report);
  Table writeTable = WriteTable(report, writes);
  Table script = ScriptTable(report);
  Table vault = VaultTable(report);
  Table resume = ResumeTable(report, mismatched);
  mu::data tables{mu::data::type::list};
  // The resume table is passed under its own key instead of in this list, so the template can
  // place it separately.
  for (const Table* t : {&roms, &writeTable, &script, &vault}) tables.push_back(t->Data());
  d.set("tables", tables);
  d.set("resume", resume.Data());

  // The array check guards the const operator[], which requires the key to exist. This number
  // drives the count, its colour and hasFaults.
  std::size_t faults = Child(report, "faults").is_array() ? report["faults"].size() : 0;
  mu::data counts{mu::data::type::list};
  counts.push_back(Pair("GetPciRom requests", std::to_string(roms.count)));
  counts.push_back(Pair("configuration writes", std::to_string(writes)));
  counts.push_back(Pair("script entries", std::to_string(script.count)));
  counts.push_back(Pair("registers restored", std::to_string(resume.count)));
  counts.push_back(Pair("mismatches", std::to_string(mismatched), mismatched ? "bad" : ""));
  counts.push_back(Pair("faults", std::to_string(faults), faults ? "bad" : ""));
  counts.push_back(Pair("timeline events", std::to_string(events.size())));
  d.set("counts", counts);

  mu::data figures{mu::data::type::list};
  const auto& measured = Child(report, "figures");
  auto figure = [&](const char* name, const char* key) {
    // A null figure reads "not measured" and is dimmed, so it cannot be taken for a measured 0.
    const auto& v = Child(measured, key);
    figures.push_back(v.is_null() ? Pair(name, "not measured", "dim") : Pair(name, Text(v)));
  };
  figure("platform time (ms)", "time_ms");
  figure("platform memory used (bytes)", "platform_memory_bytes");
  d.set("figures", figures);

  const auto& halt = Child(report, "halt");
  // The key is set only when the boot halted, so a template section named "halt" is skipped
  // otherwise.
  if (!halt.is_null()) {
    mu::data h;
    h.set("code", Text(halt, "code"));
    mu::data cycle{mu::data::type::list};
    for (const auto& c : Child(halt, "cycle")) cycle.push_back(mu::data("code", Text(c)));
    h.set("cycle", cycle);
    d.set("halt", h);
  }
  mu::data faultList{mu::data::type::list};
  for (const auto& f : Child(report, "faults")) faultList.push_back(Pair(Text(f, "kind"), Text(f, "detail")));
  d.set("faults", faultList);
  // A mustache section over a list repeats for each item, so anything to be shown once around the
  // faults needs a separate flag.
  d.set("hasFaults", faults != 0);

  std::string out = page.render(d);
  // The first check covers parsing only; an error met while rendering shows up here.
  if (!page.is_valid()) {
    throw std::runtime_error("HTML page template: " + page.error_message());
  }
  return out;
}

}  // namespace sim::html

namespace sim::html {

// Returns nothing on success and the reason on failure. Opening truncates the file, so its old
// contents are lost even if the write then fails.
std::optional<std::string> WritePage(const std::string& path, const std::string& page, std::string_view what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closing before the last check matters: buffered bytes may reach the disk only now, and a full
  // disk would otherwise go unnoticed. The reason is read from errno, so nothing that could change
  // it belongs between here and the message.
  if (out) out.close();
  if (!out) {
    return fmt::format("cannot write the {} to '{}': {}", what, path, std::strerror(errno));
  }
  return std::nullopt;
}

// A broken template throws before the file is opened, so the returned text covers write failures
// only.
std::optional<std::string> WriteHtmlReport(const std::string& path, const nlohmann::json& report) {
  return WritePage(path, RenderHtmlReport(report), "HTML report");
}

}  // namespace sim::html
