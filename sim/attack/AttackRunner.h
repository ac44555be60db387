// Runs attack cases, each in a whole life of the platform: the life runs once without an
// attack, then once more, and at the end of each phase that cases name the process forks a
// child per case. The child carries out the case's step and lives on to the end (S3 resume
// and SMM recording after it), then compares what it sees with the unattacked life and
// reports its outcome. A child that dies (a stray write, SIGSEGV) or hangs is a platform
// crash; the caller never dies with it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/attack/AttackCase.h"
#include "sim/board/Board.h"

namespace sim::attack {

struct AttackOptions {
  Board board = DefaultBoard();
  std::string imagePath = PCISIM_DEFAULT_HOST_IMAGE;
  unsigned jobs = 0;            // children alive at once; 0: up to 6
  unsigned timeoutSeconds = 30;  // a child still alive then is killed and counted as hung
};

struct CaseResult {
  std::string klass, name, phase;
  Outcome outcome = Outcome::Identical;
  std::string detail;       // what showed the outcome
  bool carriedOut = true;   // false: the board lacks what the case needs (the detail says what)
};

struct AttackRun {
  std::optional<std::string> error;  // the unattacked life did not complete: no case was run
  std::size_t resumeEntries = 0;     // boot script entries the unattacked resume replayed
  std::vector<CaseResult> results;   // in the order of the cases
  bool Safe() const;                 // no error, and every case identical or refused
};

AttackRun RunAttacks(const AttackOptions& options, std::span<const AttackCase> cases);

}  // namespace sim::attack
