// The boot report as one self-contained HTML page: a timeline of what happened when, tables
// that sort and filter, the resume comparison and a summary. It renders the report's JSON
// (what `pcisim boot --json` prints), so it shows the same report whichever code produced it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::html {

// The actors the timeline has one lane for, top to bottom.
enum class Lane { Dxe, Smm, Chipset, Vault };
const char* LaneName(Lane lane);
inline constexpr Lane kLanes[] = {Lane::Dxe, Lane::Smm, Lane::Chipset, Lane::Vault};

// The band for records the report does not place in a phase.
inline constexpr const char* kUnplacedPhase = "phase not recorded";

enum class Severity { Normal, Fault, Halt };

// One thing that happened, as the timeline draws it.
struct TimelineEvent {
  Lane lane = Lane::Dxe;
  std::string phase;   // a lifecycle phase, or kUnplacedPhase
  std::string kind;    // "driver-entry", "get-pci-rom", "config-write", "vault-save", ...
  std::string label;   // one line
  std::string detail;  // the tooltip
  Severity severity = Severity::Normal;
};

// Every event of the report, phase by phase in lifecycle order (the unplaced band last) and,
// within a phase and lane, in the order the report lists them. The only code that knows
// where in the JSON the events are.
std::vector<TimelineEvent> CollectTimelineEvents(const nlohmann::json& report);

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

// Bands in the order the events name their phases; each band is wide enough for its
// busiest lane, one mark step per event.
TimelineLayout LayoutTimeline(const std::vector<TimelineEvent>& events);

// The page. Throws std::runtime_error only if the page template itself is broken.
std::string RenderHtmlReport(const nlohmann::json& report);

}  // namespace sim::html

namespace sim::html {

// Writes the page to `path`; on failure, the reason ("cannot write 'x': ...").
std::optional<std::string> WriteHtmlReport(const std::string& path, const nlohmann::json& report);

}  // namespace sim::html
