// The SMM callout check for services whose message is formatted: the message is built only
// when the CPU is in SMM, the one case the check reads it, so a call from DXE formats nothing.
#pragma once
#include <fmt/format.h>

#include <utility>

#include "sim/ActivePlatform.h"
#include "sim/smm/Smm.h"

namespace sim {

template <class... Args>
void CheckSmmCalloutFormatted(fmt::format_string<Args...> format, Args&&... args) {
  Smm* smm = ActivePlatformScope::Find(&ActiveParts::smm);
  if (smm != nullptr && smm->InSmm()) {
    (void)smm->CheckCallout(fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace sim
