#include "sim/diagnostics/HaltRecogniser.h"

namespace sim {

HaltRecogniser::HaltRecogniser(Chipset& chipset, unsigned rounds) : chipset_(chipset), rounds_(rounds) {
  chipset_.SetPortWriteObserver(&HaltRecogniser::Observe, this);
}

HaltRecogniser::~HaltRecogniser() { chipset_.SetPortWriteObserver(nullptr, nullptr); }

void HaltRecogniser::Observe(void* context, const PortAccess& access) {
  static_cast<HaltRecogniser*>(context)->OnWrite(access);
}

// The code is followed by exactly one probe; a debugger answers it with SI nonzero.
bool HaltRecogniser::ProbeUnanswered() const {
  const auto& probes = chipset_.CpuidProbes();
  return probes.size() == probesBeforeCode_ + 1 && probes.back().ecx == current_.code && probes.back().si == 0;
}

void HaltRecogniser::OnWrite(const PortAccess& access) {
  if (access.port == kHaltPort) {
    stage_ = (access.width == 2 && access.value == kHaltMarker) ? Stage::Marker : Stage::Idle;
    return;
  }
  if (access.port != Chipset::kPostCodePort) {
    return;
  }
  switch (stage_) {
    case Stage::Idle:
      return;
    case Stage::Marker:
      current_ = HaltSighting{access.value, chipset_.PmTimerTicks(), {}};
      probesBeforeCode_ = chipset_.CpuidProbes().size();
      stage_ = Stage::Code;
      return;
    case Stage::Code:
      if (!ProbeUnanswered()) {
        // A debugger took over (or this was no halt): the boot goes on.
        stage_ = Stage::Idle;
        return;
      }
      stage_ = Stage::Cycling;
      break;
    case Stage::Cycling:
      break;
  }
  if (current_.cycle.size() == rounds_ * kValuesPerRound) {
    // The last round has had its full wait; the machine would show this forever.
    stage_ = Stage::Idle;
    halted_ = current_;
    std::vector<std::uint32_t> values;
    for (const auto& shown : current_.cycle) {
      values.push_back(shown.value);
    }
    throw BootHalted(current_.code, std::move(values));
  }
  current_.cycle.push_back({access.value, chipset_.PmTimerTicks()});
}

}  // namespace sim
