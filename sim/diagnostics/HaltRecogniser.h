// Recognises a boot halted on a checkpoint: 0xDEAD on port 0xE0, the code on port 0x80, a
// debugger probe nobody acknowledged, then the display cycle. Once the cycle has run for a
// bounded number of rounds in PM timer time, the boot is ended with sim::BootHalted, thrown
// from the port write that begins the next round.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/base/BootHalted.h"
#include "sim/chipset/Chipset.h"

namespace sim {

// One value of the display cycle and the PM timer ticks when it was written.
struct DisplayedValue {
  std::uint32_t value = 0;
  std::uint64_t ticks = 0;
};

struct HaltSighting {
  std::uint32_t code = 0;
  std::uint64_t codeTicks = 0;  // when the code itself was written
  std::vector<DisplayedValue> cycle;
};

class HaltRecogniser {
 public:
  static constexpr unsigned kDefaultRounds = 2;
  static constexpr std::size_t kValuesPerRound = 6;
  static constexpr std::uint16_t kHaltPort = 0xE0;
  static constexpr std::uint32_t kHaltMarker = 0xDEAD;

  // Observes the chipset's port writes until destroyed.
  explicit HaltRecogniser(Chipset& chipset, unsigned rounds = kDefaultRounds);
  ~HaltRecogniser();
  HaltRecogniser(const HaltRecogniser&) = delete;
  HaltRecogniser& operator=(const HaltRecogniser&) = delete;

  // Rounds watched before the boot is ended; 0 ends it at the first value of the cycle.
  void SetRounds(unsigned rounds) { rounds_ = rounds; }
  unsigned Rounds() const { return rounds_; }

  // The halt that ended the boot, if any.
  const std::optional<HaltSighting>& Halted() const { return halted_; }

 private:
  enum class Stage { Idle, Marker, Code, Cycling };
  static void Observe(void* context, const PortAccess& access);
  void OnWrite(const PortAccess& access);
  bool ProbeUnanswered() const;

  Chipset& chipset_;
  unsigned rounds_;
  Stage stage_ = Stage::Idle;
  std::size_t probesBeforeCode_ = 0;
  HaltSighting current_;
  std::optional<HaltSighting> halted_;
};

}  // namespace sim
