// The attack catalogue: what code outside SMM (a DXE driver before the lock, the operating
// system's loader before exit boot services, the operating system after it, and a second
// processor racing SMM) can do to the boot script, the vault and the AMD S3 hand-off.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/attack/AttackCase.h"
#include "sim/attack/AttackRunner.h"

namespace sim::attack {

struct CatalogueOptions {
  bool reduced = false;               // a sample of each class: seconds instead of minutes
  std::optional<std::string> onlyClass;  // one of kAttackClasses
};

// The catalogue for the board and image of `options`. The sizes of what the sweeps change are
// learnt from a life run up to the operating system's start. Empty with `error` set when that
// life does not get there.
std::vector<AttackCase> BuildCatalogue(const AttackOptions& options, const CatalogueOptions& catalogue,
                                       std::string& error);

}  // namespace sim::attack
