// One order over everything the platform logs: each log record takes the next number when it
// is made, so records of different logs (configuration writes, SMM messages, vault requests,
// faults) can be merged into one timeline. Numbers only grow; a run's records are the numbers
// between its first and its last, with gaps for records of other runs or thrown away.
#pragma once
#include <cstdint>

namespace sim {

// The number for a record made now.
std::uint64_t NextEventSequence();
// The number the next record will take; a span of records is [Peek before, Peek after).
std::uint64_t PeekEventSequence();

}  // namespace sim
