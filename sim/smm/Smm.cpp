// The CPU's mode and the SMM faults; the SMST, the handle database and communication have
// their own files.
#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

Smm::Smm(FaultLog& faults, std::size_t smramSize) : faults_(faults), smram_(smramSize) {
  BuildProtocols();
  BuildSystemTable();
}

Smm::~Smm() = default;

void Smm::Enter() {
  if (depth_++ == 0) {
    smram_.Open();
  }
}

void Smm::Leave() {
  if (depth_ == 0) {
    faults_.Record("smm-unbalanced-exit", "the CPU left SMM more often than it entered");
    return;
  }
  if (--depth_ == 0) {
    smram_.Close();
  }
}

void Smm::RestoreDepth(unsigned depth) {
  if (depth_ > 0 && depth == 0) {
    smram_.Close();
  } else if (depth_ == 0 && depth > 0) {
    smram_.Open();
  }
  depth_ = depth;
}

void Smm::RunInSmm(const std::function<void()>& body) {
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

}  // namespace sim
