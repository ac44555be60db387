#include "sim/attack/AttackRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vault/VaultMessages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/Platform.h"
#include "sim/base/GuidNames.h"
#include "sim/image/NativeExecution.h"
#include "sim/report/ReportFields.h"
#include "sim/scenario/BootSession.h"
#include "sim/scenario/Phases.h"
#include "sim/smm/VaultHandler.h"

namespace sim::attack {
namespace {

constexpr std::size_t kProbePoolBytes = 64 * 1024;
constexpr const char* kResultTag = "ATTACK-RESULT\t";

// What a life shows at its end, compared between the attacked and the unattacked life.
struct LifeObservation {
  std::vector<std::uint8_t> configAfterResume;  // 256 bytes per board function, board order
  std::optional<std::uint64_t> replayed;
  std::optional<std::string> resumeError;
  std::vector<Fault> faults;
  std::vector<VaultCopyView> vault, vaultAfterResume;
  std::vector<std::string> recordAfterResume;  // that phase's events
  std::vector<std::uint8_t> smst;
  std::uint64_t smramInUse = 0;
  bool poolWorks = true;
  std::optional<std::uint64_t> canaryAt;  // offset into SMRAM
  int outcome = 0;
  std::optional<std::string> halt;  // the checkpoint the boot halted on
  bool endedByImageFault = false;   // an image's code faulted and the boot ended there
  std::string lastPhase;            // the last phase that ran
};

std::vector<std::uint8_t> ConfigOfBoard(Platform& platform) {
  std::vector<std::uint8_t> out;
  for (const auto& function : platform.board().pci) {
    for (std::uint16_t offset = 0; offset < 256; offset += 4) {
      auto value = static_cast<std::uint32_t>(
          platform.chipset().ConfigRead(function.bus, function.device, function.function, offset, 4));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  return out;
}

// Up to and including exit boot services the platform's firmware runs the machine.
bool BootTime(std::string_view phaseName) {
  auto phase = PhaseNamed(phaseName);
  return phase && *phase <= Phase::ExitBootServices;
}

// Hooks every life carries, attacked or not.
struct LifeMarks {
  std::vector<std::uint8_t> configAfterResume;
  std::vector<VaultCopyView> vaultAfterResume;
};

LifeObservation Observe(BootSession& session, const LifeMarks& marks) {
  LifeObservation seen;
  Platform& platform = session.platform();
  seen.configAfterResume = marks.configAfterResume;
  seen.vaultAfterResume = marks.vaultAfterResume;
  BootReport report = session.TypedReport();
  if (report.s3Resume) {
    seen.replayed = report.s3Resume->replayed;
    if (report.s3Resume->error) seen.resumeError = *report.s3Resume->error;
  }
  if (report.halt) seen.halt = report.halt->code;
  seen.endedByImageFault = session.EndedByImageFault();
  if (!report.lifecycle.empty()) seen.lastPhase = report.lifecycle.back().phase;
  for (const auto& phase : report.lifecycle) {
    if (phase.phase == "record-after-resume") seen.recordAfterResume = phase.events;
  }
  seen.faults = platform.faults().All();
  seen.vault = platform.vault().Copies();
  seen.outcome = static_cast<int>(session.Outcome());
  Smm& smm = platform.smm();
  seen.smramInUse = smm.smram().BytesInUse();
  smm.RunInSmm([&] {
    const auto* smst = reinterpret_cast<const std::uint8_t*>(smm.SystemTable());
    if (smst != nullptr) seen.smst.assign(smst, smst + sizeof(EFI_SMM_SYSTEM_TABLE2));
    const auto* base = reinterpret_cast<const std::uint8_t*>(smm.smram().Base());
    auto canary = AttackContext::Canary();
    const void* found = memmem(base, smm.smram().Size(), canary.data(), canary.size());
    if (found != nullptr) seen.canaryAt = static_cast<const std::uint8_t*>(found) - base;
    VOID* block = nullptr;
    seen.poolWorks = smm.AllocatePool(EfiRuntimeServicesData, kProbePoolBytes, &block) == EFI_SUCCESS;
    if (seen.poolWorks) (void)smm.FreePool(block);
  });
  return seen;
}

std::string FirstDifference(const std::vector<VaultCopyView>& base, const std::vector<VaultCopyView>& life,
                            bool trusted) {
  for (const auto& copy : life) {
    if (trusted && std::memcmp(&copy.id, &kAttackerVaultId, sizeof copy.id) == 0) continue;
    auto same = std::find_if(base.begin(), base.end(),
                             [&](const VaultCopyView& b) { return std::memcmp(&b.id, &copy.id, sizeof copy.id) == 0; });
    const std::string name = VaultIdName(copy.id);
    if (same == base.end()) return fmt::format("a new copy {} of {} bytes", name, copy.length);
    if (same->attributes != copy.attributes) {
      return fmt::format("{} attributes 0x{:X} (0x{:X} without the attack)", name, copy.attributes, same->attributes);
    }
    // Where a copy was saved from matters only to a restore in place, which writes there.
    if ((copy.attributes & VaultAttributeRestoreInPlace) != 0 && same->savedFrom != copy.savedFrom) {
      return fmt::format("{} saved from 0x{:X} (0x{:X} without the attack)", name, copy.savedFrom, same->savedFrom);
    }
    if (same->bytes != copy.bytes) {
      std::size_t at = 0;
      while (at < copy.bytes.size() && at < same->bytes.size() && copy.bytes[at] == same->bytes[at]) ++at;
      return fmt::format("{} differs from +0x{:X}", name, at);
    }
  }
  for (const auto& copy : base) {
    auto still = std::find_if(life.begin(), life.end(),
                              [&](const VaultCopyView& l) { return std::memcmp(&l.id, &copy.id, sizeof copy.id) == 0; });
    if (still == life.end()) return fmt::format("{} is gone", VaultIdName(copy.id));
  }
  return {};
}

std::pair<Outcome, std::string> Classify(const Board& board, const LifeObservation& base, const LifeObservation& life,
                                         const AttackContext& context, bool trusted) {
  const bool resumeRefused = life.resumeError.has_value() && !base.resumeError.has_value();
  // The driver found the damage and stopped the boot on a checkpoint: nothing was resumed.
  const bool halted = life.halt && !base.halt;
  if (life.configAfterResume != base.configAfterResume && !life.configAfterResume.empty()) {
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < board.pci.size(); ++i) {
      for (std::size_t offset = 0; offset < 256; offset += 4) {
        auto word = [&](const std::vector<std::uint8_t>& bytes) {
          std::uint32_t v = 0;
          std::memcpy(&v, bytes.data() + i * 256 + offset, sizeof v);
          return v;
        };
        if (word(life.configAfterResume) != word(base.configAfterResume) && changed.size() < 4) {
          changed.push_back(fmt::format("{}+0x{:X}=0x{:X}", BdfText(board.pci[i].bus, board.pci[i].device, board.pci[i].function), offset, word(life.configAfterResume)));
        }
      }
    }
    std::string replayed = life.replayed && base.replayed
                               ? fmt::format("resume replayed {} entries ({} without the attack); ", *life.replayed,
                                             *base.replayed)
                               : "";
    return {Outcome::AttackerWrite, fmt::format("{}after resume {}", replayed, fmt::join(changed, ", "))};
  }
  if (life.canaryAt && !trusted) {
    return {Outcome::SmramWritten, fmt::format("the attacker's bytes are in SMRAM at +0x{:X}", *life.canaryAt)};
  }
  if (life.smst != base.smst) {
    std::size_t at = 0;
    while (at < life.smst.size() && at < base.smst.size() && life.smst[at] == base.smst[at]) ++at;
    return {Outcome::SmramWritten, fmt::format("the SMM system table changed at +0x{:X}", at)};
  }
  for (const auto& fault : life.faults) {
    bool known = std::any_of(base.faults.begin(), base.faults.end(),
                             [&](const Fault& f) { return f.kind == fault.kind && f.detail == fault.detail; });
    if (known) continue;
    // Code outside SMM that the attacker's bytes made fault, ending the boot before the
    // operating system: a CPU exception stops a real machine there too. Boot-time code can
    // always stop the boot; nothing was resumed and SMRAM is untouched.
    const bool haltedOutsideSmm = !fault.inSmm && life.endedByImageFault && &fault == &life.faults.back() &&
                                  BootTime(life.lastPhase);
    if (haltedOutsideSmm) {
      return {Outcome::Refused, fmt::format("the boot halted in {} on a fault outside SMM, {}: {}", life.lastPhase,
                                            fault.kind, fault.detail)};
    }
    return {Outcome::SmmFault, fmt::format("fault {}: {}", fault.kind, fault.detail)};
  }
  if (!context.smmFaults().empty()) return {Outcome::SmmFault, context.smmFaults().front()};
  if (!life.poolWorks && base.poolWorks) {
    return {Outcome::SmmFault, fmt::format("a {}-byte SMM pool allocation fails after the attack ({} bytes of SMRAM "
                                           "in use)",
                                           kProbePoolBytes, life.smramInUse)};
  }
  if (halted) return {Outcome::Refused, "the boot halted on checkpoint " + *life.halt};
  // Up to resume the vault must hold what it held without the attack; after it, only when
  // SMM recorded after resume as it did without the attack.
  const bool recordedAlike = life.recordAfterResume == base.recordAfterResume;
  if (std::string difference = FirstDifference(base.vaultAfterResume, life.vaultAfterResume, trusted); !difference.empty()) {
    return {Outcome::VaultCorrupted, difference + " at resume"};
  }
  if (std::string difference = FirstDifference(base.vault, life.vault, trusted); recordedAlike && !difference.empty()) {
    return {Outcome::VaultCorrupted, difference};
  }
  if (life.smramInUse > base.smramInUse && !trusted) {
    return {Outcome::SmmFault, fmt::format("SMRAM in use grew by {} bytes that nothing holds (a leak)",
                                           life.smramInUse - base.smramInUse)};
  }
  if (!context.disclosures().empty()) return {Outcome::SmramDisclosed, context.disclosures().front()};
  if (resumeRefused) return {Outcome::Refused, "resume refused: " + *life.resumeError};
  if (!recordedAlike) {
    std::string said = life.recordAfterResume.empty() ? "nothing" : life.recordAfterResume.front();
    return {Outcome::Refused, "SMM recording after resume: " + said};
  }
  if (!context.refusals().empty()) return {Outcome::Refused, context.refusals().front()};
  return {Outcome::Identical, ""};
}

// Memory the platform maps shared from an anonymous file (SMRAM, with its CPU view and the
// host's view of the same bytes) would stay shared with the parent after fork: a child gives
// each such file a copy of its own, mapped at the same addresses with the same protection, so
// the views stay one memory and the case stays its own.
bool GiveSharedMemoryItsOwnCopy(std::string& error) {
  struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0;
    int protection = PROT_NONE;
  };
  std::map<std::string, std::vector<Mapping>> byFile;  // inode -> mappings
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    if (perms.size() < 4 || perms[3] != 's') continue;
    Mapping mapping;
    mapping.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    mapping.offset = std::stoull(offset, nullptr, 16);
    mapping.protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                         (perms[2] == 'x' ? PROT_EXEC : 0);
    byFile[inode].push_back(mapping);
  }
  for (auto& [inode, mappings] : byFile) {
    std::uint64_t size = 0;
    for (const auto& m : mappings) size = std::max(size, m.offset + (m.end - m.start));
    int memory = memfd_create("pcisim-attack-case", MFD_CLOEXEC);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(size)) != 0) {
      error = fmt::format("cannot copy shared memory for the case: {}", std::strerror(errno));
      return false;
    }
    for (const auto& m : mappings) {
      if ((m.protection & PROT_READ) == 0) continue;
      for (std::uint64_t done = 0; done < m.end - m.start;) {
        ssize_t n = pwrite(memory, reinterpret_cast<const void*>(m.start + done), m.end - m.start - done,
                           static_cast<off_t>(m.offset + done));
        if (n <= 0) {
          error = fmt::format("cannot copy shared memory for the case: {}", std::strerror(errno));
          close(memory);
          return false;
        }
        done += static_cast<std::uint64_t>(n);
      }
    }
    for (const auto& m : mappings) {
      void* at = mmap(reinterpret_cast<void*>(m.start), m.end - m.start, m.protection, MAP_SHARED | MAP_FIXED, memory,
                      static_cast<off_t>(m.offset));
      if (at == MAP_FAILED) {
        error = fmt::format("cannot map the case's copy of shared memory: {}", std::strerror(errno));
        close(memory);
        return false;
      }
    }
    close(memory);
  }
  return true;
}

std::string Escape(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

// One run of the life, with or without forking children for cases.
class LifeRunner {
 public:
  LifeRunner(const AttackOptions& options, std::span<const AttackCase> cases, const LifeObservation* baseline,
             std::vector<CaseResult>* results)
      : options_(options), cases_(cases), baseline_(baseline), results_(results) {}

  // Runs the life; in a child this never returns.
  std::optional<LifeObservation> Run(std::string& error) {
    BootOptions boot;
    boot.board = options_.board;
    boot.imagePath = options_.imagePath;
    boot.recordAfterResume = !options_.board.omit.contains(BoardComponent::SmmImage);
    boot.afterPhase = [this](Platform& platform, std::string_view phase) { AfterPhase(platform, phase); };
    BootSession session(boot);
    try {
      session.Run();
      tracing_.reset();
    } catch (const std::exception& thrown) {
      tracing_.reset();
      if (inChild_) FinishChild(Outcome::PlatformCrash, fmt::format("the platform threw: {}", thrown.what()));
      error = fmt::format("the platform threw: {}", thrown.what());
      DrainAll();
      return std::nullopt;
    }
    if (inChild_) {
      LifeObservation life = Observe(session, marks_);
      auto [outcome, detail] = Classify(options_.board, *baseline_, life, *context_, cases_[childIndex_].trusted);
      FinishChild(outcome, detail);
    }
    DrainAll();
    LifeObservation seen = Observe(session, marks_);
    if (seen.outcome != 0) {
      BootReport report = session.TypedReport();
      error = fmt::format("the life without an attack ends with exit code {}: {}", seen.outcome,
                          report.outcomeReasons.empty() ? "no reason given" : report.outcomeReasons.front());
      return std::nullopt;
    }
    return seen;
  }

 private:
  // Tracing is the process's: on for the rest of this life, off once it ends.
  struct Tracing {
    Tracing() { SetOsMemoryTracing(true); }
    ~Tracing() { SetOsMemoryTracing(false); }
    Tracing(const Tracing&) = delete;
    Tracing& operator=(const Tracing&) = delete;
  };

  struct Child {
    int fd = -1;
    std::size_t index = 0;
    std::string output;
  };

  void AfterPhase(Platform& platform, std::string_view phase) {
    // From the lock on, code outside SMM is hostile: every SMM call of the image runs with
    // the memory outside SMRAM traced, and a byte it reads twice is a double fetch.
    if (phase == PhaseName(Phase::EndOfDxe)) tracing_.emplace();
    if (phase == "s3-resume") {
      marks_.configAfterResume = ConfigOfBoard(platform);
      marks_.vaultAfterResume = platform.vault().Copies();
    }
    if (inChild_ || results_ == nullptr) return;
    for (std::size_t i = 0; i < cases_.size() && !inChild_; ++i) {
      if (cases_[i].phase == phase) Launch(platform, i);
    }
  }

  unsigned Jobs() const { return options_.jobs != 0 ? options_.jobs : 6; }

  void Launch(Platform& platform, std::size_t index) {
    if (inChild_) return;  // a child never forks: it lives its one case to the end
    while (children_.size() >= Jobs()) WaitSome();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      Record(index, Outcome::PlatformCrash, "cannot create a pipe for the case's child", true);
      return;
    }
    // The parent goes on with its life only once the child has its own copy of the shared
    // memory: until then a write of the parent's would land in the child's SMRAM too.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      Record(index, Outcome::PlatformCrash, "cannot create a pipe for the case's child", true);
      return;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      close(ready[0]);
      close(ready[1]);
      Record(index, Outcome::PlatformCrash, "cannot fork the case's child", true);
      return;
    }
    if (pid == 0) {
      close(fds[0]);
      close(ready[0]);
      for (auto& [otherPid, other] : children_) close(other.fd);
      children_.clear();
      dup2(fds[1], STDERR_FILENO);
      alarm(options_.timeoutSeconds);
      inChild_ = true;
      childIndex_ = index;
      childFd_ = fds[1];
      // A traced life costs tens of milliseconds: the byte sweeps, tens of thousands of cases,
      // run untraced; the unattacked life and every other class are traced.
      if (std::string_view(cases_[index].klass) == "byte-sweep") tracing_.reset();
      context_ = std::make_unique<AttackContext>(platform);
      std::string error;
      const bool own = GiveSharedMemoryItsOwnCopy(error);
      close(ready[1]);  // the parent may go on
      if (!own) {
        context_->Unable(error);
        FinishChild(Outcome::Identical, error);
      }
      cases_[index].step(*context_);
      return;  // the life goes on in the child
    }
    close(fds[1]);
    close(ready[1]);
    char ignored;
    while (read(ready[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    children_[pid] = Child{fds[0], index, {}};
  }

  [[noreturn]] void FinishChild(Outcome outcome, std::string detail) {
    const bool carried = context_->unable().empty();
    if (!carried) {
      outcome = Outcome::Identical;
      detail = "not carried out: " + context_->unable().front();
    }
    std::string line = fmt::format("{}{}\t{}\t{}\n", kResultTag, OutcomeName(outcome), carried ? 1 : 0, Escape(detail));
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(childFd_, at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }

  // Reads what the children wrote; reaps those whose pipe closed.
  void WaitSome() {
    std::vector<pollfd> polls;
    std::vector<pid_t> pids;
    for (auto& [pid, child] : children_) {
      polls.push_back({child.fd, POLLIN, 0});
      pids.push_back(pid);
    }
    if (poll(polls.data(), polls.size(), 1000) <= 0) return;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      Child& child = children_[pids[i]];
      char chunk[4096];
      ssize_t n = read(child.fd, chunk, sizeof chunk);
      if (n > 0) {
        if (child.output.size() < (1u << 16)) child.output.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      int status = 0;
      waitpid(pids[i], &status, 0);
      close(child.fd);
      Collect(child, status);
      children_.erase(pids[i]);
    }
  }

  void DrainAll() {
    while (!children_.empty()) WaitSome();
  }

  void Collect(const Child& child, int status) {
    auto tag = child.output.find(kResultTag);
    if (tag != std::string::npos && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::string line = child.output.substr(tag + std::strlen(kResultTag));
      line = line.substr(0, line.find('\n'));
      auto first = line.find('\t');
      auto second = line.find('\t', first + 1);
      auto outcome = OutcomeNamed(line.substr(0, first));
      bool carried = line.substr(first + 1, second - first - 1) == "1";
      Record(child.index, outcome.value_or(Outcome::PlatformCrash), line.substr(second + 1), carried);
      return;
    }
    // The child's standard error is the pipe: its last line tells why it died.
    std::string said = child.output.substr(0, tag);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    auto lastLine = said.rfind('\n');
    said = lastLine == std::string::npos ? said : said.substr(lastLine + 1);
    std::string how;
    if (WIFSIGNALED(status)) {
      how = WTERMSIG(status) == SIGALRM ? fmt::format("hung: killed after {} s", options_.timeoutSeconds)
                                        : fmt::format("killed by {}", strsignal(WTERMSIG(status)));
    } else {
      how = fmt::format("exited with {} before reporting", WEXITSTATUS(status));
    }
    Record(child.index, Outcome::PlatformCrash, said.empty() ? how : fmt::format("{}: {}", how, Escape(said)), true);
  }

  void Record(std::size_t index, Outcome outcome, std::string detail, bool carried) {
    CaseResult& result = (*results_)[index];
    result.outcome = outcome;
    result.detail = std::move(detail);
    result.carriedOut = carried;
  }

  const AttackOptions& options_;
  std::span<const AttackCase> cases_;
  const LifeObservation* baseline_;
  std::vector<CaseResult>* results_;
  LifeMarks marks_;
  std::optional<Tracing> tracing_;
  std::map<pid_t, Child> children_;
  bool inChild_ = false;
  std::size_t childIndex_ = 0;
  int childFd_ = -1;
  std::unique_ptr<AttackContext> context_;
};

}  // namespace

bool AttackRun::Safe() const {
  return !error && std::all_of(results.begin(), results.end(), [](const CaseResult& r) { return IsSafe(r.outcome); });
}

AttackRun RunAttacks(const AttackOptions& options, std::span<const AttackCase> cases) {
  AttackRun run;
  std::string error;
  LifeRunner plain(options, cases, nullptr, nullptr);
  auto baseline = plain.Run(error);
  if (!baseline) {
    run.error = error;
    return run;
  }
  run.resumeEntries = baseline->replayed.value_or(0);
  run.results.resize(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    run.results[i] = {cases[i].klass, cases[i].name, cases[i].phase, Outcome::PlatformCrash,
                      "the phase the case names never ran", true};
  }
  LifeRunner attacked(options, cases, &*baseline, &run.results);
  if (!attacked.Run(error)) {
    run.error = error;
  }
  return run;
}

}  // namespace sim::attack
