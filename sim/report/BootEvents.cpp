/*
 * Merges the session's own events with the records of the platform's logs into one list ordered by
 * sequence number. CollectBootEvents turns each source into EventReports, drops those from before
 * the run, sorts the rest, assigns each a lifecycle phase and only then renumbers events and phase
 * ranges from 0. CountEventsFrom walks the same sources with the same filters without building
 * events, so a change to what becomes an event has to be made in both places. RunFigures is
 * separate and reads the platform's timer and memory map.
 */
#include "sim/report/BootEvents.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "amd_s3_save/AmdS3SaveFormats.h"
#include "sim/amd_s3/AmdS3Support.h"
#include "sim/base/GuidNames.h"
#include "sim/smm/VaultHandler.h"
#include "vault/VaultMessages.h"

namespace sim {
namespace {

// A status inside a line: its name, or its value when it has none.
std::string Said(std::uint64_t status) {
  // StatusName answers "unknown" for a value it has no name for, and the hex value then takes its
  // place so the number is not lost from the line.
  std::string name = StatusName(status);
  return name == "unknown" ? HexText(status) : name;
}

// Fills the fields that events of every kind share. The kind's own optional fields are left to the
// caller, and the phase to CollectBootEvents, which can tell it only once the events are sorted.
EventReport Event(std::uint64_t sequence, EventActor actor, const char* kind, std::string detail) {
  EventReport e;
  e.sequence = sequence;
  e.actor = EventActorName(actor);
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The SMI handler a communicate header names.
std::string HandlerName(const EFI_GUID& guid) {
  // guid is a reference, so sizeof gives the size of the whole EFI_GUID and the comparison covers
  // all 16 bytes.
  if (std::memcmp(&guid, &VaultHandlerGuid, sizeof guid) == 0) return "the vault";
  if (std::memcmp(&guid, &AmdS3SmmHandlerGuid, sizeof guid) == 0) return "the AMD S3 save handler";
  return GuidName(guid);
}

// Every string returned here must begin with "vault-", because VaultEvents skips those six
// characters to get the verb for its detail line.
const char* VaultKind(std::uint32_t command) {
  switch (command) {
    case VaultSaveCommand: return "vault-save";
    case VaultUpdateCommand: return "vault-update";
    case VaultRestoreCommand: return "vault-restore";
    case VaultSetAttributesCommand: return "vault-set-attributes";
  }
  return "vault-request";  // no command, or one the vault does not know
}

void ChipsetEvents(const Chipset& chipset, std::size_t configLogMark, std::vector<EventReport>& out) {
  const auto& config = chipset.ConfigLog();
  // The clamp keeps a mark beyond the end of the log harmless: with a mark of 12 and 10 entries
  // the loop starts at 10 and makes nothing.
  for (std::size_t i = std::min(configLogMark, config.size()); i < config.size(); ++i) {
    const auto& a = config[i];
    if (!a.write) continue;  // reads are the bus walk's noise; the writes are what the driver programs
    std::string bdf = BdfText(a.bus, a.device, a.function);
    // Put together without a format call: a boot makes hundreds of writes.
    std::string detail;
    detail.reserve(96);
    detail.append("configuration write ").append(bdf).append(" +").append(HexText(a.offset));
    detail.append(" width ").append(std::to_string(a.width)).append(" = ").append(HexText(a.value));
    if (!a.present) detail.append(" (no function there: dropped)");
    auto e = Event(a.sequence, EventActor::Chipset, "config-write", std::move(detail));
    // Moved only now, after the detail text has copied it.
    e.bdf = std::move(bdf);
    e.offset = Hex{a.offset};
    e.width = a.width;
    e.value = Hex{a.value};
    out.push_back(std::move(e));
  }
  for (const auto& p : chipset.PortLog()) {
    // Of the port log, only writes to the POST code port become events; CountEventsFrom applies
    // the same test.
    if (!p.write || p.port != Chipset::kPostCodePort) continue;
    auto e = Event(p.sequence, EventActor::Chipset, "post-code", fmt::format("POST code 0x{:X}", p.value));
    e.value = Hex{p.value};
    out.push_back(std::move(e));
  }
  const auto& mmio = chipset.MmioReads();
  const auto& mmioSequences = chipset.MmioReadSequences();
  // Addresses and sequence numbers sit in two parallel vectors, entry i of one belonging to entry
  // i of the other. Stopping at the shorter one keeps both indexes in range; the MSR reads below
  // are paired the same way.
  for (std::size_t i = 0; i < mmio.size() && i < mmioSequences.size(); ++i) {
    auto e = Event(mmioSequences[i], EventActor::Chipset, "mmio-read", fmt::format("MMIO read 0x{:X}", mmio[i]));
    e.address = Hex{mmio[i]};
    out.push_back(std::move(e));
  }
  const auto& msr = chipset.MsrReads();
  const auto& msrSequences = chipset.MsrReadSequences();
  for (std::size_t i = 0; i < msr.size() && i < msrSequences.size(); ++i) {
    auto e = Event(msrSequences[i], EventActor::Chipset, "msr-read", fmt::format("RDMSR 0x{:08X}", msr[i]));
    e.index = Hex{msr[i]};
    out.push_back(std::move(e));
  }
}

void SmmEvents(const PlatformView& view, std::vector<EventReport>& out) {
  for (const auto& c : view.smm.CommunicateLog()) {
    // A buffer outside platform memory is on the host's stack: its address says nothing.
    const bool placed = view.ram.Contains(c.buffer, 1);
    auto e = Event(c.sequence, EventActor::Smm, "smm-entry",
                   fmt::format("Communicate to {}, {} bytes {}{}{}: {}", HandlerName(c.headerGuid), c.commSize,
                               placed ? fmt::format("at 0x{:X}", c.buffer) : "outside platform memory",
                               c.fromSmm ? ", from SMM" : "", c.delivered ? "" : ", no handler ran", Said(c.status)));
    // The address field is left unset for a buffer outside platform memory, in step with the
    // wording of the detail.
    if (placed) e.address = Hex{c.buffer};
    e.length = c.commSize;
    e.status = Status{c.status};
    out.push_back(std::move(e));
  }
  for (const auto& n : view.smm.NotifyLog()) {
    auto e = Event(n.sequence, EventActor::Smm, "smm-notify-registration",
                   fmt::format("SMM protocol notify for {} {}: {}", GuidName(n.guid),
                               n.registered ? "registered" : "unregistered", Said(n.status)));
    e.status = Status{n.status};
    out.push_back(std::move(e));
  }
  // Without a handler there are no messages to report, and the rest of the events are unaffected.
  if (const AmdS3Handler* handler = view.amdS3.Handler()) {
    for (const auto& r : handler->Received()) {
      // The reason for a rejection is added in parentheses after the status, and an accepted
      // message gets no empty pair.
      auto e = Event(r.sequence, EventActor::Smm, "handler-message",
                     fmt::format("AMD S3 save handler: request 0x{:X}, {} bytes{}: {}{}", r.requestCode,
                                 r.messageLength, r.fromSmm ? ", from SMM" : "", Said(r.status),
                                 r.rejected.empty() ? "" : " (" + r.rejected + ")"));
      e.requestCode = Hex{r.requestCode};
      e.length = r.messageLength;
      e.status = Status{r.status};
      out.push_back(std::move(e));
    }
  }
}

void VaultEvents(const VaultHandler& vault, std::vector<EventReport>& out) {
  for (const auto& r : vault.Requests()) {
    const char* kind = VaultKind(r.command);
    // kind + 6 steps over "vault-", so "vault-set-attributes" reads "set-attributes" in the detail
    // while the kind field keeps the full name.
    auto e = Event(r.sequence, EventActor::Vault, kind,
                   fmt::format("{} {}, {} bytes{}: {}", kind + 6, VaultIdName(r.id), r.length,
                               r.fromSmm ? ", from SMM" : "", Said(r.status)));
    e.id = VaultGuidText(r.id);
    e.length = r.length;
    e.status = Status{r.status};
    out.push_back(std::move(e));
  }
}

}  // namespace

const char* EventActorName(EventActor actor) {
  switch (actor) {
    case EventActor::Dxe: return "dxe";
    case EventActor::Smm: return "smm";
    case EventActor::Chipset: return "chipset";
    case EventActor::Vault: return "vault";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new actor is not handled.
  return "dxe";
}

namespace {

// Puts `events` in sequence order (ties in the order they were made), each moved about once:
// an event is a few hundred bytes, too many to swap about in a sort.
void SortBySequence(std::vector<EventReport>& events) {
  // Sorting indexes instead of events keeps the swaps cheap. Comparing the indexes on equal
  // sequence numbers gives std::sort, which is not stable, a fixed order for ties.
  std::vector<std::size_t> order(events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return events[a].sequence != events[b].sequence ? events[a].sequence < events[b].sequence : a < b;
  });
  // Place i takes events[order[i]]: each cycle of the permutation with one event held aside.
  std::vector<bool> placed(events.size());
  // With sequences 30, 10, 20 the order is 1, 2, 0. Event 30 is held, 10 moves to place 0, 20 to
  // place 1, and the cycle closes when order[2] is 0, so 30 goes to place 2. The placed flags keep
  // a finished cycle from being walked again.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (placed[i]) continue;
    placed[i] = true;
    if (order[i] == i) continue;
    EventReport held = std::move(events[i]);
    std::size_t at = i;
    while (order[at] != i) {
      events[at] = std::move(events[order[at]]);
      at = order[at];
      placed[at] = true;
    }
    events[at] = std::move(held);
  }
}

// The records CollectBootEvents makes an event of whose sequence is at least `from`.
std::size_t CountEventsFrom(const PlatformView& view, const EventSources& sources, std::uint64_t from) {
  std::size_t count = 0;
  // The comparison adds 1 or 0, so a `from` of 0 counts every record.
  auto add = [&](std::uint64_t sequence) { count += sequence >= from; };
  for (const auto& s : sources.session) add(s.sequence);
  for (const auto& r : sources.romRequests) add(r.sequence);
  for (const auto& f : view.faults.All()) add(f.sequence);
  const auto& config = view.chipset.ConfigLog();
  for (std::size_t i = std::min(sources.configLogMark, config.size()); i < config.size(); ++i) {
    if (config[i].write) add(config[i].sequence);
  }
  for (const auto& p : view.chipset.PortLog()) {
    if (p.write && p.port == Chipset::kPostCodePort) add(p.sequence);
  }
  const auto& mmioSequences = view.chipset.MmioReadSequences();
  // Bounded by both vectors, as in ChipsetEvents, so that an address without a sequence number is
  // not counted.
  for (std::size_t i = 0; i < view.chipset.MmioReads().size() && i < mmioSequences.size(); ++i) add(mmioSequences[i]);
  const auto& msrSequences = view.chipset.MsrReadSequences();
  for (std::size_t i = 0; i < view.chipset.MsrReads().size() && i < msrSequences.size(); ++i) add(msrSequences[i]);
  for (const auto& c : view.smm.CommunicateLog()) add(c.sequence);
  for (const auto& n : view.smm.NotifyLog()) add(n.sequence);
  if (const AmdS3Handler* handler = view.amdS3.Handler()) {
    for (const auto& r : handler->Received()) add(r.sequence);
  }
  for (const auto& r : view.vault.Requests()) add(r.sequence);
  return count;
}

}  // namespace

// Counting from the base matches the records CollectBootEvents keeps after its erase, so this
// equals the size of the list it returns.
std::size_t CountBootEvents(const PlatformView& view, const EventSources& sources) {
  return CountEventsFrom(view, sources, sources.base);
}

// Rewrites the ranges in `lifecycle` as well as returning the events. On entry the phases must be
// in order of their first sequence number, counted from the base; on return their ranges index the
// returned list.
std::vector<EventReport> CollectBootEvents(const PlatformView& view, const EventSources& sources,
                                           std::vector<PhaseReport>& lifecycle) {
  std::vector<EventReport> out;
  out.reserve(CountEventsFrom(view, sources, 0));  // made in place once: earlier records are dropped after
  for (const auto& s : sources.session) {
    auto e = Event(s.sequence, s.actor, s.kind.c_str(), s.detail);
    // Set only when true, so an ordinary event leaves the field absent instead of reporting false.
    if (s.fault) e.fault = true;
    out.push_back(std::move(e));
  }
  for (const auto& r : sources.romRequests) {
    auto e = Event(r.sequence, EventActor::Dxe, "get-pci-rom",
                   fmt::format("GetPciRom {} {:04X}:{:04X}: {}, {} bytes", BdfText(r.bus, r.device, r.function),
                               r.vendorId, r.deviceId, Said(r.status), r.romSize));
    e.bdf = BdfText(r.bus, r.device, r.function);
    e.status = Status{r.status};
    e.length = r.romSize;
    out.push_back(std::move(e));
  }
  for (const auto& f : view.faults.All()) {
    auto e = Event(f.sequence, EventActor::Dxe, "fault", fmt::format("fault {}: {}", f.kind, f.detail));
    e.fault = true;
    out.push_back(std::move(e));
  }
  ChipsetEvents(view.chipset, sources.configLogMark, out);
  SmmEvents(view, out);
  VaultEvents(view.vault, out);

  // Records of this run only, counted from its start.
  std::erase_if(out, [&](const EventReport& e) { return e.sequence < sources.base; });
  // Must follow the erase: the numbers are unsigned, and a record from before the base would wrap
  // round to a huge value and sort last.
  for (auto& e : out) e.sequence -= sources.base;
  SortBySequence(out);
  // Events and phases both ascend, so one iterator moving forward serves the whole list. This has
  // to run before the phases are renumbered, while both sides still count raw sequence numbers
  // from the base.
  auto phase = lifecycle.begin();
  for (auto& e : out) {
    // The last phase that began before the event; between phases only the session's own
    // bookkeeping runs, so this is the phase whose range holds it.
    while (phase != lifecycle.end() && phase->firstSequence <= e.sequence) ++phase;
    // The iterator stands one past the phase wanted, and at begin() no phase had started yet.
    e.phase = phase == lifecycle.begin() ? kImageLoadPhase : std::prev(phase)->phase;
  }
  // Numbered densely: the records no event shows (configuration and port reads, the PM
  // timer's polls) leave no gaps, so the numbers do not depend on how the image polls.
  auto dense = [&](std::uint64_t raw) {
    // Gives the index of the first event at or after a raw number, by binary search over the
    // sorted list. With events at 4, 9 and 15, a phase of 5 to 15 becomes 1 to 2 and holds just
    // the event at 9.
    return static_cast<std::uint64_t>(std::lower_bound(out.begin(), out.end(), raw,
                                                       [](const EventReport& e, std::uint64_t s) {
                                                         return e.sequence < s;
                                                       }) -
                                      out.begin());
  };
  for (auto& p : lifecycle) {
    p.firstSequence = dense(p.firstSequence);
    p.endSequence = dense(p.endSequence);
  }
  // Comes last because dense() searches by the raw numbers that this overwrites.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].sequence = i;
  return out;
}

}  // namespace sim

namespace sim {

// Reads the platform as it stands at the call, so figures taken earlier in a run can differ from
// those at its end.
FiguresReport RunFigures(const PlatformView& view) {
  FiguresReport figures;
  // Multiplying before dividing keeps the milliseconds; in integer arithmetic the other order
  // would leave whole seconds only.
  figures.timeMs = view.chipset.PmTimerTicks() * 1000 / Chipset::kPmTimerHz;
  for (const auto& range : view.memory.MemoryMap()) {
    // Every range that is not free conventional memory counts, whatever its type. At 4 KiB a page,
    // a range of 3 pages adds 12288 bytes.
    if (range.type != EfiConventionalMemory) figures.platformMemoryBytes += range.pages * EFI_PAGE_SIZE;
  }
  return figures;
}

}  // namespace sim
