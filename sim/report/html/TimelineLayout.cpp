// The timeline's geometry: phases as bands left to right, actors as lanes top to bottom,
// one mark step per event inside its band, in the report's order across all lanes.
#include <algorithm>
#include <map>

#include "sim/report/html/HtmlReport.h"

namespace sim::html {
namespace {

constexpr double kLaneLabelWidth = 90;
constexpr double kBandLabelHeight = 34;
constexpr double kLaneHeight = 44;
constexpr double kMarkStep = 3;
constexpr double kMarkWidth = 2;
constexpr double kMarkHeight = 26;
constexpr double kBandPadding = 8;
constexpr double kMinBandWidth = 122;  // room for the phase's name

std::size_t LaneIndex(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

const char* LaneName(Lane lane) {
  switch (lane) {
    case Lane::Dxe: return "DXE";
    case Lane::Smm: return "SMM";
    case Lane::Chipset: return "chipset";
    case Lane::Vault: return "vault";
  }
  return "?";
}

TimelineLayout LayoutTimeline(const std::vector<TimelineEvent>& events, const std::vector<std::string>& phases) {
  TimelineLayout layout;
  layout.laneLabelWidth = kLaneLabelWidth;
  layout.bandLabelHeight = kBandLabelHeight;

  std::map<std::string, std::size_t> bandOf;
  auto band = [&](const std::string& phase) {
    auto [it, added] = bandOf.try_emplace(phase, layout.bands.size());
    if (added) layout.bands.push_back({phase});
    return it->second;
  };
  for (const auto& phase : phases) band(phase);
  for (const auto& e : events) ++layout.bands[band(e.phase)].events;

  double x = kLaneLabelWidth;
  for (auto& b : layout.bands) {
    b.x = x;
    b.width = std::max(kMinBandWidth, 2 * kBandPadding + static_cast<double>(b.events) * kMarkStep);
    x += b.width;
  }
  layout.width = x + kBandPadding;
  for (std::size_t l = 0; l < std::size(kLanes); ++l) {
    layout.lanes.push_back({kLanes[l], kBandLabelHeight + static_cast<double>(l) * kLaneHeight, kLaneHeight, 0});
  }
  layout.height = kBandLabelHeight + static_cast<double>(std::size(kLanes)) * kLaneHeight + 4;

  std::vector<std::size_t> placed(layout.bands.size());
  layout.marks.reserve(events.size());
  for (const auto& e : events) {
    std::size_t b = bandOf[e.phase];
    std::size_t l = LaneIndex(e.lane);
    std::size_t slot = placed[b]++;
    ++layout.lanes[l].events;
    // Halts and faults stand out by their size as well as their colour.
    bool loud = e.severity != Severity::Normal;
    double width = loud ? kMarkWidth + 3 : kMarkWidth;
    double height = loud ? kLaneHeight - 6 : kMarkHeight;
    layout.marks.push_back({&e, layout.bands[b].x + kBandPadding + static_cast<double>(slot) * kMarkStep,
                            layout.lanes[l].y + (kLaneHeight - height) / 2, width, height});
  }
  return layout;
}

}  // namespace sim::html
