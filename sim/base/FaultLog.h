// Faults the platform recorded: driver behaviour that a real firmware would punish.
#pragma once
#include <string>
#include <vector>

#include "sim/base/EventSequence.h"

namespace sim {

struct Fault {
  std::string kind;    // short machine-readable name, e.g. "double-free"
  std::string detail;  // what, where, why
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

class FaultLog {
 public:
  void Record(std::string kind, std::string detail) { faults_.push_back({std::move(kind), std::move(detail)}); }
  const std::vector<Fault>& All() const { return faults_; }
  bool Empty() const { return faults_.empty(); }
  void Clear() { faults_.clear(); }

 private:
  std::vector<Fault> faults_;
};

}  // namespace sim
