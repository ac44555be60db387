/*
 * Works out the order in which a set of driver files starts and records what became of each.
 * Dispatch runs a temporary Dispatcher: Prepare decodes the expressions and turns files away, Run
 * then rescans for a startable file, and Explain gives a reason to those still waiting. These
 * steps share slots_ and result_.files, both indexed like files_, and a slot's pending flag
 * carries a file from one step to the next. Protocol state and image starts are reached only
 * through the hooks.
 */
#include "sim/dispatch/Dispatcher.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/base/GuidNames.h"

namespace sim::dispatch {
namespace {

// A known GUID reads as its name with the GUID in braces, an unknown one as the bare GUID text.
std::string Named(const EFI_GUID& guid) {
  std::string_view name = KnownGuidName(guid);
  if (name.empty()) return GuidText(guid);
  std::string text(name);
  text += " {";
  AppendGuidText(text, guid);
  text += '}';
  return text;
}

std::string FileLabel(const DriverFile& file) {
  return file.userInterface.empty() ? GuidText(file.name)
                                    : fmt::format("{} {{{}}}", file.userInterface, GuidText(file.name));
}

// What a file waits for when it carries no expression of its own.
Depex ImpliedDepex(const std::vector<EFI_GUID>& protocols) {
  // The program is postfix, so each AND follows its second operand: protocols A, B and C give PUSH
  // A, PUSH B, AND, PUSH C, AND, END, and the stack never holds more than two values.
  Depex depex;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    depex.program.push_back({DepexOp::Push, protocols[i]});
    if (i > 0) depex.program.push_back({DepexOp::And, {}});
  }
  // Without protocols nothing would be on the stack at END, so TRUE supplies the result.
  if (protocols.empty()) depex.program.push_back({DepexOp::True, {}});
  depex.program.push_back({DepexOp::End, {}});
  return depex;
}

class Dispatcher {
 public:
  Dispatcher(std::span<const DriverFile> files, const DispatchHooks& hooks) : files_(files), hooks_(hooks) {}

  DispatchResult Run() {
    Prepare();
    // After every start the scan begins again from the first file: each file starts only
    // while its expression holds, and earlier files go first once they can.
    bool progress = true;
    // Each pass that makes progress clears at least one pending flag, and no flag is set again
    // after Prepare, so the loop must end.
    while (progress && !result_.stopped) {
      progress = false;
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!Ready(i)) continue;
        StartWithNeighbours(i);
        progress = true;
        break;
      }
    }
    Explain();
    // The result is moved out, so a Dispatcher serves a single Run.
    return std::move(result_);
  }

 private:
  struct Slot {
    Depex depex;
    bool pending = false;  // may still start
    bool visiting = false;
  };

  void Prepare() {
    slots_.resize(files_.size());
    result_.files.resize(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const DriverFile& file = files_[i];
      DispatchedFile& out = result_.files[i];
      out.origin = file.origin;
      out.name = file.name;
      out.userInterface = file.userInterface;
      if (file.depex) {
        DepexRead read = ReadDepex(*file.depex);
        out.depexText = DepexText(read);
        // Leaving by continue keeps pending false, so neither the scan nor Explain touches the
        // file again and the reason given here stands.
        if (!read.Ok()) {
          out.state = DispatchState::Malformed;
          out.reason = "malformed DXE_DEPEX: " + read.error;
          continue;
        }
        slots_[i].depex = std::move(read.depex);
      } else {
        slots_[i].depex = ImpliedDepex(hooks_.architecturalProtocols);
        out.depexText = "no DXE_DEPEX section: " + DepexText(slots_[i].depex.program);
      }
      // Checked after the expression is read, so a refused file still reports its depexText, and a
      // malformed expression takes precedence over a refusal.
      if (std::optional<std::string> refusal = Refusal(i)) {
        out.state = DispatchState::Refused;
        out.reason = *refusal;
        continue;
      }
      slots_[i].pending = true;
    }
  }

  std::optional<std::string> Refusal(std::size_t i) const {
    const DriverFile& file = files_[i];
    if (file.type != kFileTypeDriver) return fmt::format("file type {:#04x} is not a DXE driver (0x07)", file.type);
    if (!file.pe32 && !(hooks_.platformStarts && hooks_.platformStarts(file))) {
      return std::string("no PE32 section to start");
    }
    // An earlier file counts even if it was itself refused or malformed, so at most one file of a
    // name can become pending.
    for (std::size_t j = 0; j < i; ++j) {
      if (SameGuid(files_[j].name, file.name)) {
        return fmt::format("a file of the same name came earlier, from {}", files_[j].origin);
      }
    }
    return std::nullopt;
  }

  bool Ready(std::size_t i) const {
    const Slot& slot = slots_[i];
    // BEFORE and AFTER files are never ready by themselves; they start only through
    // StartAnchoredTo.
    if (!slot.pending || slot.depex.kind != Depex::Kind::Expression) return false;
    if (slot.depex.scheduleOnRequest && !(hooks_.scheduled && hooks_.scheduled(files_[i].name))) return false;
    return EvaluateDepex(slot.depex, hooks_.installed);
  }

  // BEFORE files of this one start right before it, AFTER files right after it, each with
  // its own neighbours.
  void StartWithNeighbours(std::size_t i) {
    if (result_.stopped || !slots_[i].pending || slots_[i].visiting) return;
    // The file stays pending while its BEFORE files start, so this flag marks it as already under
    // way.
    slots_[i].visiting = true;
    StartAnchoredTo(i, Depex::Kind::Before);
    slots_[i].pending = false;
    // Recorded after the BEFORE files and ahead of the AFTER files: if file 1 is AFTER file 0 and
    // file 2 is BEFORE it, the order is 2, 0, 1.
    result_.order.push_back(i);
    result_.files[i].state = DispatchState::Started;
    // A failing status is only recorded: the file still counts as started, and its AFTER files
    // still follow.
    result_.files[i].startStatus = hooks_.start(files_[i]);
    if (hooks_.stopped && hooks_.stopped()) {
      result_.stopped = true;
      slots_[i].visiting = false;
      return;
    }
    StartAnchoredTo(i, Depex::Kind::After);
    slots_[i].visiting = false;
  }

  void StartAnchoredTo(std::size_t anchor, Depex::Kind kind) {
    for (std::size_t j = 0; j < files_.size(); ++j) {
      // An anchored file has no expression to test, so its anchor's turn is the whole condition.
      // Several files on one anchor start in file order.
      if (slots_[j].pending && slots_[j].depex.kind == kind && SameGuid(slots_[j].depex.anchor, files_[anchor].name)) {
        StartWithNeighbours(j);
      }
    }
  }

  void Explain() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!slots_[i].pending) continue;
      const Depex& depex = slots_[i].depex;
      DispatchedFile& out = result_.files[i];
      out.state = DispatchState::NeverHeld;
      if (result_.stopped) {
        out.reason = "the dispatch ended before it could start: the boot ended inside an earlier start";
        continue;
      }
      if (depex.kind != Depex::Kind::Expression) {
        out.waitingForFile = depex.anchor;
        const char* where = depex.kind == Depex::Kind::Before ? "before" : "after";
        bool present = false;
        for (std::size_t j = 0; j < files_.size(); ++j) {
          // The first match is enough, since later files of the same name were refused in Prepare.
          if (SameGuid(files_[j].name, depex.anchor)) {
            out.reason = fmt::format("starts {} {}, which never started", where, FileLabel(files_[j]));
            present = true;
            break;
          }
        }
        if (!present) out.reason = fmt::format("starts {} file {}, which is not among the files", where,
                                               GuidText(depex.anchor));
        continue;
      }
      out.waitingFor = MissingProtocols(depex, hooks_.installed);
      // Evaluated again because the scan does not keep why a file was not ready; an expression
      // that holds here leaves only the schedule request as the obstacle.
      bool holds = EvaluateDepex(depex, hooks_.installed);
      if (holds && depex.scheduleOnRequest) {
        out.reason = "its expression holds, but it is scheduled on request and was never scheduled";
      } else if (out.waitingFor.empty()) {
        // For example, a NOT over an installed protocol is false although no protocol is missing.
        out.reason = "its expression is false with every protocol it names installed";
      } else {
        std::string names;
        for (const EFI_GUID& guid : out.waitingFor) names += (names.empty() ? "" : ", ") + Named(guid);
        out.reason = (depex.scheduleOnRequest ? "scheduled on request; waits for " : "waits for ") + names;
      }
    }
  }

  std::span<const DriverFile> files_;
  // Held by reference, as files_ is a view, so the caller's files and hooks must outlive Run.
  const DispatchHooks& hooks_;
  std::vector<Slot> slots_;
  DispatchResult result_;
};

}  // namespace

const char* DispatchStateName(DispatchState state) {
  switch (state) {
    case DispatchState::Started: return "started";
    case DispatchState::NeverHeld: return "never-held";
    case DispatchState::Malformed: return "malformed";
    case DispatchState::Refused: return "refused";
  }
  return "?";
}

DispatchResult Dispatch(std::span<const DriverFile> files, const DispatchHooks& hooks) {
  return Dispatcher(files, hooks).Run();
}

}  // namespace sim::dispatch
