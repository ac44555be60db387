// The CPU's mode and the SMM faults; the SMST, the handle database and communication have
// their own files.
#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/ActivePlatform.h"
#include "sim/dxe/ServiceTables.h"
#include "sim/smm/DxeTableGuard.h"
#include "sim/smm/SegvClaims.h"

namespace sim {

Smm::Smm(FaultLog& faults, std::size_t smramSize) : faults_(faults), smram_(smramSize) {
  InstallSegvClaims();  // below any native-execution handler (SegvClaims.h)
  BuildProtocols();
  BuildSystemTable();
}

Smm::~Smm() = default;

void Smm::Enter() {
  // Only the outermost entry does this work. A nested one keeps the callout list, so a call
  // already recorded is not recorded again.
  if (depth_++ == 0) {
    calloutsThisEntry_.clear();
    smram_.Open();
    GuardDxeTables();
  }
}

void Smm::Leave() {
  if (depth_ == 0) {
    faults_.Record("smm-unbalanced-exit", "the CPU left SMM more often than it entered");
    return;
  }
  // Going from 2 to 1 leaves SMRAM open and the page guarded, because the outer entry is still
  // running.
  if (--depth_ == 0) {
    if (guardedTablePage_ != 0) {
      ReleaseDxeTablePage(guardedTablePage_);
      guardedTablePage_ = 0;
    }
    smram_.Close();
  }
}

// SMRAM changes only when the depth crosses zero: 3 to 1 leaves it open, 2 to 0 closes it.
void Smm::RestoreDepth(unsigned depth) {
  if (depth_ > 0 && depth == 0) {
    smram_.Close();
  } else if (depth_ == 0 && depth > 0) {
    smram_.Open();
  }
  depth_ = depth;
}

void Smm::RunInSmm(const std::function<void()>& body) {
  // The destructor leaves SMM even when body throws.
  SmmEntry entry(*this);
  body();
}

void Smm::RecordUnsupported(const char* member) {
  faults_.Record("smm-unsupported-service",
                 fmt::format("EFI_SMM_SYSTEM_TABLE2.{} is not offered by the platform; EFI_UNSUPPORTED", member));
}

bool Smm::RequireSmm(const char* service) {
  if (InSmm()) {
    return true;
  }
  faults_.Record("smm-service-outside-smm",
                 fmt::format("EFI_SMM_SYSTEM_TABLE2.{} called with the CPU outside SMM; EFI_ACCESS_DENIED", service));
  return false;
}

void Smm::Lock() {
  locked_ = true;
  // Outside SMM only the flag is set, and the next outermost Enter puts up the guard.
  if (InSmm()) {
    GuardDxeTables();
  }
}

// Under the lock the DXE system table's page is out of reach of SMM code (DxeTableGuard.h).
void Smm::GuardDxeTables() {
  ServiceTables* tables = ActivePlatformScope::Find(&ActiveParts::tables);
  // A nonzero page means this SMM stay has already set its guard. It remains nonzero after a touch
  // has made the page accessible, so the guard is not set again before the outermost Leave.
  if (tables == nullptr || guardedTablePage_ != 0 || !(locked_ || tables->BootServicesExited())) {
    return;
  }
  // Rounds down to the page start, as mprotect needs: with 4 KiB pages, 0x7F012010 becomes
  // 0x7F012000.
  guardedTablePage_ = reinterpret_cast<std::uint64_t>(tables->SystemTable()) & ~std::uint64_t{EFI_PAGE_SIZE - 1};
  GuardDxeTablePage(guardedTablePage_, faults_);
}

// The result tells whether the call is a callout, not whether a fault was recorded: a repeat
// within the same entry returns true but adds no record.
bool Smm::CheckCallout(std::string_view what) {
  if (!InSmm()) {
    return false;
  }
  ServiceTables* tables = ActivePlatformScope::Find(&ActiveParts::tables);
  const bool exited = tables != nullptr && tables->BootServicesExited();
  if (!locked_ && !exited) {
    return false;  // before the lock an SMM driver's entry may still use DXE services
  }
  std::string call(what);
  if (std::find(calloutsThisEntry_.begin(), calloutsThisEntry_.end(), call) != calloutsThisEntry_.end()) {
    return true;
  }
  calloutsThisEntry_.push_back(call);
  faults_.Record("smm-callout", fmt::format("{} called with the CPU in SMM after the SMM lock ({}); its code lies "
                                            "outside SMRAM",
                                            what, locked_ ? "EFI_SMM_READY_TO_LOCK_PROTOCOL installed" :
                                                            "boot services exited"));
  return true;
}

void CheckSmmCallout(std::string_view what) {
  // With no active platform SMM there is no CPU mode to check, so the call passes unrecorded.
  if (Smm* smm = ActivePlatformScope::Find(&ActiveParts::smm)) {
    (void)smm->CheckCallout(what);
  }
}

}  // namespace sim
