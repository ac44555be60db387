/*
 * Builds the whole text report as one string from a finished BootReport, section by section in a
 * fixed order, and leaves the report unchanged. Sections whose data is optional are skipped when
 * it is absent, while the others print their heading even with nothing under it. Lists that repeat
 * themselves pass through Compacted, which keeps pointers into the report, so the report must stay
 * in place until the text is done. An image that failed to load ends the text early.
 */
#include "sim/report/TextReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/PrintableText.h"
#include "sim/report/MemorySection.h"

namespace sim {
namespace {

// Formats straight onto the end of the output, so no temporary string is made per line. The format
// string is checked against the argument types at compile time.
template <class... Args>
void Line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  out += '\n';
}

// The leading newline gives one blank line only if the text so far already ends in a newline, so
// each section must finish its last line.
void Heading(std::string& out, std::string_view title) {
  out += "\n== ";
  out += title;
  out += " ==\n";
}

// The fallback must not be null, since it is turned into a std::string.
std::string Or(const std::optional<std::string>& value, const char* otherwise) { return value ? *value : otherwise; }

// Items shown once each, in order of first appearance, with how often they came: lines of
// text, or configuration writes compared field by field so that no line is put together for a
// write seen before.
template <class Key, class Hash = std::hash<Key>, class Same = std::equal_to<Key>>
class Compacted {
 public:
  // The number of items before compaction is an upper bound on the distinct ones, so neither
  // container has to grow while items are added.
  explicit Compacted(std::size_t expected) {
    index_.reserve(expected);
    lines_.reserve(expected);
  }
  void Add(Key key, std::size_t times = 1) {
    // The position offered is the one the next new line would take; for a key already present it
    // is ignored and the stored position comes back. Adding a, b, a leaves a with count 2 at
    // position 0 and b with count 1 at position 1.
    auto [at, added] = index_.try_emplace(std::move(key), lines_.size());
    if (added) {
      // The line points at the key inside the map's node. Nodes stay where they are through
      // rehashing and when the map is moved, which returning a Compacted from AsText relies on.
      lines_.push_back({&at->first, times});
    } else {
      lines_[at->second].count += times;
    }
  }
  // The items' lines (`show(line, key)` puts one together), compacted again as text: items
  // whose fields differ can still show the same line, and are then shown once.
  template <class Show>
  Compacted<std::string> AsText(Show show) const {
    Compacted<std::string> text(lines_.size());
    for (const auto& l : lines_) {
      std::string line;
      show(line, *l.key);
      // The count travels with the text: two items seen 2 and 3 times that show the same line
      // become one line marked x5.
      text.Add(std::move(line), l.count);
    }
    return text;
  }
  // `show(out, key)` appends an item's text.
  template <class Show>
  void Render(std::string& out, const char* indent, Show show) const {
    for (const auto& l : lines_) {
      out += indent;
      show(out, *l.key);
      // An item seen once carries no mark, so a missing suffix means exactly one.
      if (l.count > 1) out.append("  x").append(std::to_string(l.count));
      out += '\n';
    }
  }
  // Works only where the key is a std::string, as in the result of AsText.
  void Render(std::string& out, const char* indent) const {
    Render(out, indent, [](std::string& to, const std::string& text) { to += text; });
  }

 private:
  struct Line {
    const Key* key;
    std::size_t count;
  };
  std::unordered_map<Key, std::size_t, Hash, Same> index_;
  std::vector<Line> lines_;
};

// Hash and equality must agree: writes that compare equal have equal fields and so equal hashes.
// Writes that merely collide are still told apart by SamePointee.
struct WriteHash {
  std::size_t operator()(const ConfigWriteReport* w) const {
    const std::hash<std::string_view> text;
    std::size_t h = text(w->bdf);
    h = h * 31 + text(w->offset);
    h = h * 31 + text(w->value);
    return h * 31 + w->width;
  }
};
// Items compared by their fields through the pointers the compactors keep.
template <class T>
struct SamePointee {
  // Comparing the pointers themselves would make every report element distinct, and nothing would
  // be merged.
  bool operator()(const T* a, const T* b) const { return *a == *b; }
};
using CompactedWrites = Compacted<const ConfigWriteReport*, WriteHash, SamePointee<ConfigWriteReport>>;

// Registry entries and section reads, compared field by field before any line is put
// together: every scan adds the same entries and reads the same sections again.
struct RegistryEntryHash {
  std::size_t operator()(const RegistryEntryReport* e) const {
    const std::hash<std::string_view> text;
    return ((text(e->file) * 31 + text(e->vendorId)) * 31 + text(e->deviceId)) * 31 + e->size;
  }
};
struct SectionReadHash {
  std::size_t operator()(const SectionReadReport* s) const {
    const std::hash<std::string_view> text;
    std::size_t h = (text(s->file) * 31 + text(s->volume)) * 31 + s->status.value;
    // A missing checksum hashes as 0; the full comparison still separates it from a present one.
    return (h * 31 + s->size) * 31 + (s->sha256 ? text(*s->sha256) : 0);
  }
};

void ShowRegistryEntry(std::string& line, const RegistryEntryReport* e) {
  line.append(e->vendorId).append(":").append(e->deviceId).append(" ").append(std::to_string(e->size));
  line.append(" bytes from ").append(e->file);
}

void ShowSectionRead(std::string& line, const SectionReadReport* s) {
  line.append(s->file).append(" from '").append(Printable(s->volume)).append("': ");
  // Only error statuses replace the size. A warning lacks the error bit, so it still shows the
  // byte count.
  if (EFI_ERROR(s->status.value)) {
    line.append(StatusText(s->status.value));
  } else {
    line.append(std::to_string(s->size)).append(" bytes");
  }
  // Only the first 16 characters are shown, and a shorter text is taken whole. Reads that differ
  // only beyond them give the same line, which AsText then merges.
  if (s->sha256) line.append(", sha256 ").append(std::string_view(*s->sha256).substr(0, 16));
}

void ShowWrite(std::string& out, const ConfigWriteReport* write) {
  out.append(write->bdf).append(" +").append(write->offset).append(" (");
  out.append(std::to_string(write->width)).append(" bytes) <- ").append(write->value);
}

// Stops at the first thing that prevents reading on: no record prints "none", an unreadable one
// only its address. Otherwise absent numbers print as 0 and an absent table address as "?".
void RecordFields(std::string& out, const char* indent, const char* what, const Nullable<AmdS3RecordReport>& record) {
  if (!record) {
    fmt::format_to(std::back_inserter(out), "{}{}: none\n", indent, what);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}{} at {}:\n", indent, what, record->address);
  if (record->readable == false) {
    fmt::format_to(std::back_inserter(out), "{}  unreadable\n", indent);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{0}  BootScriptLocked  {1}\n{0}  TableClosed       {2}\n{0}  TableAddress      {3}\n",
                 indent, record->bootScriptLocked.value_or(0), record->tableClosed.value_or(0),
                 Or(record->tableAddress, "?"));
}

// Prints only as much as the table's state allows: a released table gives its address alone, one
// too short for a header its address and size, and any other its header fields too.
void TableFields(std::string& out, const char* indent, const AmdS3TableReport& t) {
  if (t.live == false) {
    Line(out, "{}table at {}: released", indent, t.address);
    return;
  }
  Line(out, "{}table at {}, {} bytes:", indent, t.address, Or(t.size, "?"));
  if (t.readable == false) {
    Line(out, "{}  too short for a header", indent);
    return;
  }
  Line(out, "{}  Signature         {}", indent, Or(t.signature, "?"));
  Line(out, "{}  Version           {}", indent, t.version.value_or(0));
  Line(out, "{}  BoundaryOffset    {} (mark there: {})", indent, Or(t.boundaryOffset, "?"), Or(t.boundaryMark, "none"));
  Line(out, "{}  NextOffset        {} (end mark there: {})", indent, Or(t.nextOffset, "?"), Or(t.atNextOffset, "none"));
}

// A failed request yields its status alone. A successful one is put together from the size, the
// source section, the comparison with that section and the IDs found in the image.
std::string RomAnswer(const RomAnswerReport& q) {
  if (EFI_ERROR(q.status.value)) return StatusText(q.status.value);
  std::string from = q.romFile ? fmt::format("the section of file {} (volume '{}')", *q.romFile, Or(q.romVolume, "?"))
                               : std::string("no section a volume handed out");
  std::string change;
  if (q.differsFromSection.value_or(false)) {
    change = fmt::format(", {} bytes changed", q.bytesDiffering.value_or(0));
  } else if (q.romFile) {
    // "Unchanged" needs a section to compare with, so an image without a source file gets no
    // remark unless a difference was recorded.
    change = ", unchanged";
  }
  std::string ids = q.pcirVendorId ? fmt::format(", PCI data structure {}:{}", *q.pcirVendorId, Or(q.pcirDeviceId, "?"))
                                   : std::string(", no PCI data structure");
  return fmt::format("{} bytes from {}{}{}", q.romSize, from, change, ids);
}

}  // namespace

// A name is followed by its value, as in "EFI_NOT_FOUND (0x800000000000000E)". A value without a
// name prints as hex alone, since "unknown" would add nothing.
std::string StatusText(std::uint64_t value) {
  const std::string_view name = StatusName(value);
  if (name == "unknown") return HexText(value);
  std::string text(name);
  return text.append(" (").append(HexText(value)).append(")");
}

// The order of the blocks below is the order of the sections in the text, and each appends to the
// same string.
std::string RenderTextReport(const BootReport& r) {
  std::string out;
  out.reserve(16 << 10);  // the default board's report is about 10 KiB: grown once at most
  Line(out, "pcisim boot: board '{}', image {}", Printable(r.board), Printable(r.image));
  // Nothing ran, so the remaining sections are skipped and the outcome line is written here
  // instead of at the end.
  if (r.loadError) {
    Line(out, "image not loaded: {}\n\noutcome: bad usage or input (exit code 2)", Printable(*r.loadError));
    return out;
  }
  if (r.imageKind) Line(out, "image kind: {}", *r.imageKind == "pe32+" ? "PE32+" : Printable(*r.imageKind));
  Line(out, "entry status: {}", r.entryStatus ? StatusText(r.entryStatus->value) : "(the entry point did not run)");

  Heading(out, "lifecycle");
  for (const auto& phase : r.lifecycle) {
    Line(out, "  {}", phase.phase);
    for (const auto& event : phase.events) {
      Line(out, "    - {}", Printable(event));
    }
    if (!phase.vault.empty()) {
      std::string copies;
      for (const auto& copy : phase.vault) {
        // The separator depends on whether anything was written yet, so the first copy gets none
        // and the list has no trailing comma.
        copies += fmt::format("{}{} ({} bytes)", copies.empty() ? "" : ", ", copy.name, copy.length);
      }
      Line(out, "    vault: {}", copies);
    }
  }

  if (r.dispatch) {
    Heading(out, "DXE dispatch");
    // The joined list is formatted to a string at once, because both arms of the conditional must
    // have one type.
    Line(out, "  started in order: {}", r.dispatch->order.empty() ? std::string("none")
                                                                  : fmt::format("{}", fmt::join(r.dispatch->order, ", ")));
    for (const auto& file : r.dispatch->files) {
      // Doubled braces print as one literal brace, so the three on each side put the file name in
      // braces. The interface name brings its own trailing space and leaves no gap when empty.
      Line(out, "  {} {}{{{}}}: {}{}", Printable(file.origin),
           file.userInterface.empty() ? std::string() : Printable(file.userInterface) + " ", file.name, file.state,
           file.startStatus ? " (" + StatusText(file.startStatus->value) + ")" : std::string());
      Line(out, "    depex: {}", Printable(file.depex));
      if (file.reason) Line(out, "    {}", Printable(*file.reason));
    }
  }

  Heading(out, "protocols installed by the image");
  for (const auto& p : r.protocols) {
    // Names are padded to 36 columns to line up the GUIDs; a longer name is not cut and pushes the
    // rest of its line right.
    Line(out, "  {:<36} {{{}}} handle {}{}", p.name, p.guid, p.handle, p.onImageHandle ? " (image handle)" : "");
  }

  Heading(out, "PCI enumeration");
  // A policy of zero prints as "0x0", which keeps it apart from one that was never asked for.
  Line(out, "  platform policy: {}", r.pci.policy ? HexText(r.pci.policy->value) : "(not asked)");
  Line(out, "  GetPciRom answers:");
  for (const auto& q : r.pci.romRequests) {
    Line(out, "    {} {}:{}  {}", q.bdf, q.vendorId, q.deviceId, RomAnswer(q));
    if (q.sha256) Line(out, "      sha256 {}", *q.sha256);
  }
  // The bus driver's requests repeat the same writes; show each distinct write once with its count.
  Line(out, "  configuration writes ({} in all):", r.pci.configWrites.size());
  CompactedWrites writes(r.pci.configWrites.size());
  // The loop variable must stay a reference: its address is kept until Render, and a copy would be
  // gone after each turn.
  for (const auto& w : r.pci.configWrites) {
    writes.Add(&w);
  }
  writes.Render(out, "    ", ShowWrite);

  if (r.optionRoms) {
    const auto& roms = *r.optionRoms;
    Heading(out, "option ROM registry");
    if (roms.registryUnavailable) {
      Line(out, "  {}", Printable(*roms.registryUnavailable));
    }
    // Every scan appends its entries again; show each distinct entry once, with its count.
    Compacted<const RegistryEntryReport*, RegistryEntryHash, SamePointee<RegistryEntryReport>> entries(
        roms.registry.size());
    for (const auto& e : roms.registry) entries.Add(&e);
    // Compacted twice: first by fields, which avoids building a line for each repeat, then by the
    // finished text.
    entries.AsText(ShowRegistryEntry).Render(out, "  ");
    if (roms.registryError) {
      Line(out, "  registry walk ended: {}", Printable(*roms.registryError));
    }
    Line(out, "  sections the volumes handed out:");
    Compacted<const SectionReadReport*, SectionReadHash, SamePointee<SectionReadReport>> reads(
        roms.sectionReads.size());
    for (const auto& s : roms.sectionReads) reads.Add(&s);
    reads.AsText(ShowSectionRead).Render(out, "    ");
    // These lines are compacted directly as text, so each one is formatted before it is looked up.
    Compacted<std::string> rejected(roms.rejectedVolumes.size());
    for (const auto& e : roms.rejectedVolumes) {
      rejected.Add(fmt::format("volume ignored {}: {}", Printable(e.volume), Printable(e.reason)));
    }
    rejected.Render(out, "  ");
  }

  Heading(out, fmt::format("subsystem IDs (board subsystem vendor ID {})", r.boardSubsystemVendorId));
  for (const auto& s : r.subsystemIds) {
    Line(out, "  {} {}:{} +{} <- {}", s.bdf, s.vendorId, s.deviceId, s.offset, s.value);
  }

  if (r.bootScript) {
    const auto& b = *r.bootScript;
    Heading(out, "S3 boot script");
    Line(out, "  table {} pages {} used {} script length {} locked {}", HexText(b.tableAddress.value), b.pageCount,
         b.usedLength, b.scriptLength, b.locked);
    std::size_t shown = 0;
    for (const auto& e : b.entries) {
      // Counts before printing, so exactly kTextReportScriptEntries entries appear when there are
      // more.
      if (++shown > kTextReportScriptEntries) break;
      // "  +{:<5} op {} len {} width {} ({}) count {} address {} data {}", put together by appending.
      const std::string offset = std::to_string(e.offset);
      out.append("  +").append(offset);
      // Pads on the right to five columns: an offset of 42 gets three spaces, and one of five or
      // more digits gets none.
      if (offset.size() < 5) out.append(5 - offset.size(), ' ');
      out.append(" op ").append(HexText(e.opcode.value)).append(" len ").append(std::to_string(e.length));
      out.append(" width ").append(std::to_string(e.width)).append(" (").append(e.widthName).append(")");
      out.append(" count ").append(std::to_string(e.count)).append(" address ").append(HexText(e.address.value));
      out.append(" data ");
      for (std::size_t i = 0; i < e.data.size(); ++i) out.append(i == 0 ? "" : " ").append(e.data[i]);
      out += '\n';
    }
    // The recorded total is preferred to the length of the list, and the note appears only when
    // that total exceeds the limit.
    if (const std::size_t all = b.entryCount.value_or(b.entries.size()); all > kTextReportScriptEntries) {
      Line(out, "  ... {} entries in all (--json lists every one)", all);
    }
  }

  if (r.vault) {
    Heading(out, "vault");
    for (const auto& v : *r.vault) {
      Line(out, "  {:<24} {} {} bytes attributes {}", v.name, v.id, v.length, HexText(v.attributes.value));
    }
  }

  if (r.s3Resume) {
    const auto& s = *r.s3Resume;
    Heading(out, "S3 resume");
    Line(out, "  entries replayed {}, registers restored {}, mismatches {}", s.replayed, s.restored.size(),
         s.mismatches.size());
    if (s.error) {
      Line(out, "  error: {}", Printable(*s.error));
    }
    for (const auto& m : s.mismatches) {
      Line(out, "  MISMATCH {} +{}: before suspend {}, after power-off {}, after resume {}", m.bdf, m.offset,
           m.beforeSuspend, m.afterPowerOff, m.afterResume);
    }
  }

  if (r.amdS3) {
    const auto& a = *r.amdS3;
    Heading(out, "AMD S3 save table");
    RecordFields(out, "  ", "record", a.record);
    if (!a.table) {
      Line(out, "  table: none");
    } else {
      TableFields(out, "  ", *a.table);
    }
    for (const auto& m : a.handlerReceived) {
      Line(out, "  SMM handler received a message ({}):", StatusText(m.status.value));
      Line(out, "    from SMM {}, buffer {}, {} bytes, request code {}, private data {}", m.fromSmm, m.commBuffer,
           m.messageLength, HexText(m.requestCode.value), m.privateDataAddress);
      if (m.rejected) {
        Line(out, "    refused: {}", Printable(*m.rejected));
      }
      RecordFields(out, "    ", "record", m.record);
      if (m.table) {
        TableFields(out, "    ", *m.table);
      }
    }
  }

  if (r.postCodes) {
    Heading(out, "POST codes (port 0x80)");
    // A list that is present but empty prints "none"; an absent one leaves out the whole section.
    Line(out, "  {}", r.postCodes->empty() ? std::string("none") : fmt::format("{}", fmt::join(*r.postCodes, " ")));
  }

  if (r.log) {
    Heading(out, "debug log");
    for (const auto& m : *r.log) {
      std::string_view text = m.text;
      // Line adds its own newline, so the message's trailing ones are dropped first. Only the view
      // shrinks; the log text itself is untouched, and newlines inside the message are left for
      // Printable.
      while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
      }
      Line(out, "  [{}] {}", m.levelName, Printable(text));
    }
  }

  if (r.halt) {
    Heading(out, "HALTED");
    Line(out, "  checkpoint {}; display cycle on port 0x80: {}", r.halt->code, fmt::join(r.halt->cycle, " "));
  }

  Heading(out, "faults recorded by the platform");
  // This section is always printed, so a run without faults says so explicitly.
  if (r.faults.empty()) {
    Line(out, "  none");
  }
  for (const auto& f : r.faults) {
    Line(out, "  {}: {}{}", f.kind, Printable(f.detail), f.times ? fmt::format("  x{}", *f.times) : "");
  }
  if (r.figures) {
    Heading(out, "figures");
    // The recorded event count takes precedence; the length of the event list stands in when there
    // is none.
    Line(out, "  {} events in order, {} ms of platform time, {} bytes of platform memory allocated",
         r.eventCount.value_or(r.events.size()),
         r.figures->timeMs, r.figures->platformMemoryBytes);
  }
  // The count is tested here because RefusalsText is empty at zero, which would leave the line
  // ending in a bare semicolon.
  if (r.memory && r.memory->refusedAllocations.count > 0) {
    Heading(out, "platform memory");
    Line(out, "  0x{:X} bytes; {}", r.memory->size.value, RefusalsText(*r.memory));
  }
  out += "\n";
  static const char* kOutcomes[] = {"boot ran to its end", "the driver reported an error or the platform recorded a fault",
                                    "bad usage or input", "boot halted on a checkpoint"};
  // The mask keeps the index within the four texts, while the line below prints the full outcome
  // value. Another text would need a wider mask as well.
  const char* outcome = kOutcomes[r.outcome & 3];
  // An early stop that was asked for changes the wording only of a successful run; any other
  // outcome keeps its own text.
  if (r.stoppedAfter && r.outcome == 0) {
    outcome = "boot ran as far as asked";
  }
  Line(out, "outcome: {} (exit code {})", outcome, r.outcome);
  for (const auto& reason : r.outcomeReasons) {
    Line(out, "  - {}", Printable(reason));
  }
  return out;
}

}  // namespace sim
