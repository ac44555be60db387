// The timeline's events are the report's ordered event list, one to one.
#include <fmt/format.h>

#include "sim/report/html/HtmlReport.h"
#include "sim/report/html/JsonText.h"

namespace sim::html {
namespace {

// An unknown or missing actor falls into the DXE lane, so an event is never dropped for want of a
// lane.
Lane LaneOf(const std::string& actor) {
  if (actor == "smm") return Lane::Smm;
  if (actor == "chipset") return Lane::Chipset;
  if (actor == "vault") return Lane::Vault;
  return Lane::Dxe;
}

}  // namespace

std::vector<TimelineEvent> CollectTimelineEvents(const nlohmann::json& report) {
  std::vector<TimelineEvent> events;
  const auto& list = Child(report, "events");
  // A report without an event list gives an empty timeline rather than an error.
  if (!list.is_array()) return events;
  events.reserve(list.size());
  for (const auto& e : list) {
    TimelineEvent t;
    t.sequence = Text(e, "sequence");
    t.lane = LaneOf(Text(e, "actor"));
    t.phase = Text(e, "phase");
    t.kind = Text(e, "kind");
    t.detail = Text(e, "detail");
    const auto& fault = Child(e, "fault");
    // The kind is tested first, so a halt that is also flagged as a fault stays a halt.
    if (t.kind == "halt") {
      // Only a JSON true marks a fault. The type is checked first because get<bool> throws on a
      // value of another type.
      t.severity = Severity::Halt;
    } else if (fault.is_boolean() && fault.get<bool>()) {
      t.severity = Severity::Fault;
    }
    events.push_back(std::move(t));
  }
  return events;
}

// Gives the bands their order. The "image-load" band is added once, and only if some event carries
// that phase, while lifecycle phases are listed even without events. A missing list reads as null,
// and looping over a JSON null does nothing. A phase that occurs twice is listed twice here;
// LayoutTimeline folds both into one band.
std::vector<std::string> TimelinePhases(const nlohmann::json& report) {
  std::vector<std::string> phases;
  // Records made while the image was loaded come before the first phase.
  for (const auto& e : Child(report, "events")) {
    if (Text(e, "phase") == "image-load") {
      phases.push_back("image-load");
      break;
    }
  }
  for (const auto& p : Child(report, "lifecycle")) phases.push_back(Text(p, "phase"));
  return phases;
}

}  // namespace sim::html
