// The boot report as one self-contained HTML page: a timeline of what happened when, tables
// that sort and filter, the resume comparison and a summary. It renders the report's JSON
// (what `pcisim boot --json` prints), so it shows the same report whichever code produced it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::html {

// The actors the timeline has one lane for, top to bottom.
enum class Lane { Dxe, Smm, Chipset, Vault };
const char* LaneName(Lane lane);
inline constexpr Lane kLanes[] = {Lane::Dxe, Lane::Smm, Lane::Chipset, Lane::Vault};

enum class Severity { Normal, Fault, Halt };

// One event of the report's ordered list, as the timeline draws it.
struct TimelineEvent {
  std::string sequence;  // the report's order
  Lane lane = Lane::Dxe;
  std::string phase;     // the lifecycle phase, or "image-load" before the first
  std::string kind;      // "driver-entry", "get-pci-rom", "config-write", "vault-save", ...
  std::string detail;    // the tooltip
  Severity severity = Severity::Normal;
};

// The report's `events`, in its order: one timeline event each.
std::vector<TimelineEvent> CollectTimelineEvents(const nlohmann::json& report);
// The report's lifecycle phases in the order they ran: a band each, events or not.
std::vector<std::string> TimelinePhases(const nlohmann::json& report);

// The timeline's geometry, in SVG user units.
struct TimelineBand {
  std::string phase;
  double x = 0, width = 0;
  std::size_t events = 0;
};
struct TimelineLaneRow {
  Lane lane = Lane::Dxe;
  double y = 0, height = 0;
  std::size_t events = 0;
};
struct TimelineMark {
  const TimelineEvent* event = nullptr;
  double x = 0, y = 0, width = 0, height = 0;
};
struct TimelineLayout {
  double width = 0, height = 0;
  double laneLabelWidth = 0, bandLabelHeight = 0;
  std::vector<TimelineBand> bands;
  std::vector<TimelineLaneRow> lanes;
  std::vector<TimelineMark> marks;  // one per event, in event order
};

// A band per phase (the given ones first, in order, then any other an event names, in the
// order first named); inside a band the events stand left to right in their order, whatever
// their lane, so marks above one another happened at nearly the same point of the run.
TimelineLayout LayoutTimeline(const std::vector<TimelineEvent>& events, const std::vector<std::string>& phases);

// The page. Throws std::runtime_error only if the page template itself is broken.
std::string RenderHtmlReport(const nlohmann::json& report);

}  // namespace sim::html

namespace sim::html {

// Writes the page to `path`; on failure, the reason ("cannot write 'x': ...").
std::optional<std::string> WriteHtmlReport(const std::string& path, const nlohmann::json& report);

// Writes a rendered page to `path`; the error names `what` and the file.
std::optional<std::string> WritePage(const std::string& path, const std::string& page, std::string_view what);

}  // namespace sim::html
