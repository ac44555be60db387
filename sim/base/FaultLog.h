// Faults the platform recorded: driver behaviour that a real firmware would punish.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/base/EventSequence.h"

namespace sim {

struct Fault {
  std::string kind;    // short machine-readable name, e.g. "double-free"
  std::string detail;  // what, where, why
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
  bool inSmm = false;                             // the CPU was in SMM when it was logged
};

class FaultLog {
 public:
  void Record(std::string kind, std::string detail) {
    Fault fault{std::move(kind), std::move(detail)};
    fault.inSmm = inSmm_ && inSmm_();
    faults_.push_back(std::move(fault));
  }
  // Tells every fault from now on whether the CPU was in SMM when it was logged.
  void SetInSmmProbe(std::function<bool()> inSmm) { inSmm_ = std::move(inSmm); }
  const std::vector<Fault>& All() const { return faults_; }
  bool Empty() const { return faults_.empty(); }
  void Clear() { faults_.clear(); }

 private:
  std::vector<Fault> faults_;
  std::function<bool()> inSmm_;
};

}  // namespace sim
