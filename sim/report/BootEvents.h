// The run's events in one order: what the session did to the platform and what the
// platform's logs recorded, merged by the sequence number each record took when it was made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/EventSequence.h"
#include "sim/pci/PciBusDriver.h"
#include "sim/report/BootReport.h"
#include "sim/report/PlatformView.h"

namespace sim {

// The actors the report orders events over.
enum class EventActor { Dxe, Smm, Chipset, Vault };
const char* EventActorName(EventActor actor);  // "dxe", "smm", "chipset", "vault"

// The phase of records made before the first phase: the platform loading the image.
inline constexpr const char* kImageLoadPhase = "image-load";

// Something the session did: started a copy of the image, installed a protocol, signalled a
// group, powered the devices off, restored from the vault, replayed the script.
struct SessionEvent {
  EventActor actor = EventActor::Dxe;
  std::string kind, detail;
  bool fault = false;
  std::uint64_t sequence = NextEventSequence();
};

struct EventSources {
  const std::vector<SessionEvent>& session;
  const std::vector<RomRequest>& romRequests;
  std::size_t configLogMark = 0;  // configuration accesses before it are not the driver's
  std::uint64_t base = 0;         // the run's first sequence number, reported as 0
};

// Every event of the run in sequence order, each placed in the lifecycle phase whose range
// holds it (ranges counted from `base`), then numbered 0, 1, 2, ... with the phases' ranges
// renumbered alike.
std::vector<EventReport> CollectBootEvents(const PlatformView& view, const EventSources& sources,
                                           std::vector<PhaseReport>& lifecycle);

// How many events CollectBootEvents makes, without making them.
std::size_t CountBootEvents(const PlatformView& view, const EventSources& sources);

}  // namespace sim

namespace sim {

// The figures of the run so far.
FiguresReport RunFigures(const PlatformView& view);

}  // namespace sim
